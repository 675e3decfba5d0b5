// Test peer: registers a caption (a plain object and/or a real window), optionally runs the
// single-instance guard, and records every request it receives, one line each, in its log file.
#include "justone.h"
#include "platform/runtime.h"
#include "platform/winregistry.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCommandLineParser>
#include <QFile>
#include <QWidget>

#include <cstdlib>

namespace {
// Path of the log file; it stays empty until main reads the --log option.
QString g_log;

// The file is opened in append mode for every line and closed again, so each line is written out
// before the call returns. A line is dropped if the open fails.
void record(const QString& line) {
    QFile f(g_log);
    if (f.open(QIODevice::Append)) f.write(line.toUtf8() + '\n');
}

// Its destructor runs during static destruction after main returns and writes "shutdown". The
// atexit handler in main is registered after this object is constructed, so "atexit" is logged
// before "shutdown".
struct ShutdownMark {
    ~ShutdownMark() {
        if (!g_log.isEmpty()) record("shutdown");
    }
} g_shutdownMark;

// Logs close requests and then ends the event loop. It logs "restored" on any window state change
// that leaves the window not minimised.
class PeerWindow : public QWidget {
protected:
    void closeEvent(QCloseEvent* e) override {
        record("closeEvent");
        e->accept();
        QCoreApplication::quit();
    }
    void changeEvent(QEvent* e) override {
        if (e->type() == QEvent::WindowStateChange && !(windowState() & Qt::WindowMinimized))
            record("restored");
        QWidget::changeEvent(e);
    }
};
} // namespace

// Every option is optional. --zudavu defaults to "1", and any value other than "0" turns the
// behaviour on.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCommandLineParser p;
    p.addOptions({{"log", "log file", "file"},
                  {"caption", "registers a plain object with this caption", "text"},
                  {"widget", "shows a registered window with this title", "text"},
                  {"minimised", "shows the window minimised"},
                  {"app-title", "application title", "text"},
                  {"guard", "enables the guard with this ApplicationTitle", "text"},
                  {"zudavu", "ZudavuToPrevious (0 or 1)", "flag", "1"},
                  {"already", "binds AlreadyExist"}});
    p.process(app);
    g_log = p.value("log");
    // Runs when the process exits normally, including after main returns.
    std::atexit([] { record("atexit"); });
    if (p.isSet("app-title")) set_application_title(p.value("app-title"));

    // The plain registered object logs each request sent through its handlers, and a close request
    // also ends the event loop.
    if (p.isSet("caption")) {
        WindowHandlers h;
        h.close = [] {
            record("close");
            QCoreApplication::quit();
        };
        h.raise = [] { record("raise"); };
        h.setCaption = [](const QString& c) { record("caption:" + c); };
        WindowRegistry::instance().add(p.value("caption"), h);
    }
    PeerWindow* window = nullptr;
    if (p.isSet("widget")) {
        window = new PeerWindow;
        // The window deletes itself once closed.
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(p.value("widget"));
        QObject::connect(window, &QWidget::windowTitleChanged,
                         [](const QString& t) { record("title:" + t); });
        register_window(window);
        set_main_window(window);
        if (p.isSet("minimised"))
            window->showMinimized();
        else
            window->show();
    }
    if (p.isSet("guard")) {
        // The guard is owned by the application object. Its title is set before it is enabled, and
        // the logged line reports the title and instance name it ended up with.
        auto* guard = new TXJustOne(&app);
        guard->setZudavuToPrevious(p.value("zudavu") != "0");
        if (p.isSet("already"))
            guard->onAlreadyExist = [](TXJustOne& g) { record("already:" + g.instanceName()); };
        guard->setApplicationTitle(p.value("guard"));
        guard->setEnabled(true);
        record("running:" + guard->applicationTitle() + "|" + guard->instanceName());
    } else {
        record("running");
    }
    // "quit" is logged only when the event loop returns normally.
    const int rc = app.exec();
    record("quit");
    return rc;
}
