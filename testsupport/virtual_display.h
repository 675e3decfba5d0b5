// A virtual X display (Xvfb) for one test program or benchmark, with the openbox window manager
// unless asked otherwise: started on a free display number, ended with the object and with the
// program should that die first.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <sys/types.h>

class VirtualDisplay {
public:
    struct Options {
        QString screen = QStringLiteral("1280x800x24");
        // openbox on it; start() returns once it frames new windows.
        bool windowManager = true;
        // DISPLAY of this process points at it (else only environment() does).
        bool setDisplay = true;
    };

    VirtualDisplay() = default;
    ~VirtualDisplay() { stop(); }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // False when Xvfb (or the window manager, within 60 s) did not come up.
    bool start() { return start(Options{}); }
    bool start(const Options& options);
    // Ends the window manager and the server (SIGTERM, SIGKILL after 5 s).
    void stop();

    // ":<n>"
    const QString& display() const { return display_; }
    // The environment of a client of this display.
    QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const;
    // Runs xdotool with the arguments on this display; true when it succeeded.
    bool xdotool(const QStringList& args) const;

    // The outer rectangle of a top-level client window on DISPLAY as X has it: its frame window's
    // (the ancestor right below the root), or its own when it has no frame.
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };
    static Rect outer(std::uint32_t window);

private:
    bool managed(int timeoutMs) const;

    pid_t xvfb_ = -1;
    pid_t wm_ = -1;
    QString display_;
};

// main() of a Qt Test class whose application runs on a display of its own, started with the options.
#define VIRTUAL_DISPLAY_TEST_MAIN_WITH(TestClass, ...)                                               \
    int main(int argc, char** argv) {                                                               \
        VirtualDisplay display;                                                                     \
        if (!display.start(VirtualDisplay::Options __VA_ARGS__)) {                                  \
            std::fprintf(stderr, "cannot start Xvfb\n");                                            \
            return 1;                                                                               \
        }                                                                                           \
        qputenv("QT_QPA_PLATFORM", "xcb");                                                          \
        QApplication app(argc, argv);                                                               \
        std::setlocale(LC_NUMERIC, "C");                                                            \
        TestClass tc;                                                                               \
        return QTest::qExec(&tc, argc, argv);                                                       \
    }
// No window manager.
#define VIRTUAL_DISPLAY_TEST_MAIN(TestClass) VIRTUAL_DISPLAY_TEST_MAIN_WITH(TestClass, {.windowManager = false})
// With openbox framing and placing the windows.
#define VIRTUAL_DISPLAY_WM_TEST_MAIN(TestClass) VIRTUAL_DISPLAY_TEST_MAIN_WITH(TestClass, {})
