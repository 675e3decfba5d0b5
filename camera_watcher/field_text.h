// Texts of the camera window's settings fields and of the camera settings file, and the log lines.
#pragma once

#include <QString>
#include <functional>

// A number of a settings field: "." and "," both taken as the decimal separator; false when the text
// holds none (out is left as it was).
bool read_number(const QString& text, double& out);
// Shortest text of at most 15 significant digits, with the user's decimal separator.
QString number_text(double v);
// A check box as the camera settings file stores it.
QString bool_text(bool on);

// Log lines of the watcher (stream ended, unreadable area file): stderr unless replaced, there after
// "lookwell (<desk>): ".
std::function<void(const QString&)>& lookwell_log_sink();
// The desk the stderr lines name.
QString& lookwell_log_desk();
inline void lookwell_log(const QString& text) {
    lookwell_log_sink()(text);
}
