// Window placement string: a window's visibility, place, size and state as one 22-character text.
#pragma once

#include <QString>

class Clock;
class QWidget;

// The placement string of the window: visibility digit, Left, Top, outer Width and outer Height in
// 5-character fields, state digit (0 normal, 1 minimised, 2 maximised). A value outside -9999..99999
// is stored as the nearest value that fits, so the text keeps its layout.
QString coordinatesVARencode(const QWidget* window);

// Applies a placement string to the window; a blank text centres it on the primary screen at the
// default client width and outer height, moved right and down by cascade pixels (so that windows of
// a first start do not lie on top of each other). A stored maximised state is restored by the delayed
// maximise (not in a remote session). Raises ConvertError at the first field that holds no whole
// number, after the fields before it have been applied.
void coordinatesVARdecode(QWidget* window, const QString& text, int defaultWidth, int defaultHeight,
                          int cascade = 0);

// The pending maximise of a window: 500 ms, then up to twelve further 500 ms while the main window is
// not visible, then the window fills the primary screen and is maximised. Runs on the window's
// thread through the clock; nothing happens when the window is gone by then.
void delayed_maximise(QWidget* window, Clock& clock);
