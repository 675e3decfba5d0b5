// Per-user registry of the system's own top-level windows across processes. Each registered window
// (a widget, or a plain object with callbacks) has a caption; any process can find one by its exact
// caption and ask it to close, to come forward or to change its caption.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QWidget;

struct WindowHandlers {
    std::function<void()> close;                    // the window's normal close
    std::function<void()> raise;                    // restore when minimised, else bring to the top
    std::function<void(const QString&)> setCaption; // the caption asked for by another process
};

// One registered window as another process sees it.
struct WindowRef {
    qint64 pid = 0;
    quint64 id = 0;
    QString caption;
    qint64 stamp = 0; // window order: the most recently registered or raised window is on top
};

class WindowRegistry : public QObject {
public:
    static WindowRegistry& instance();

    // Registers a window of this process; returns its id. The entry is visible to other processes
    // at once and is removed by remove() or ignored once this process has ended.
    quint64 add(const QString& caption, WindowHandlers handlers);
    void setCaption(quint64 id, const QString& caption);
    void remove(quint64 id);

    // Every live window of the user, the top of the window order first.
    static QList<WindowRef> windows();
    // The top-most window whose caption equals the text exactly.
    static std::optional<WindowRef> find(const QString& caption);

    // Posted requests: they return once the request is handed over, without waiting for the owner.
    static bool postClose(const WindowRef& window);
    static bool postRaise(const WindowRef& window);
    // Returns once the owner has taken the new caption (or after timeoutMs), so that a following
    // find() sees it.
    static bool requestCaption(const WindowRef& window, const QString& caption, int timeoutMs = 2000);

private:
    WindowRegistry();
    ~WindowRegistry() override;
    struct Impl;
    std::unique_ptr<Impl> d;
    friend struct RegistryAccess;
};

// Registers a top-level widget under its window title, kept in step with windowTitleChanged and
// removed when the widget is destroyed. A close request arrives as QWidget::close().
void register_window(QWidget* window);

// Registers, once per process, the application's own entry captioned with the application title
// (kept in step with it); a raise request brings the main window forward, a close request closes it.
void register_application_entry();
