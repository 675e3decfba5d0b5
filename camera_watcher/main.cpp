// Lookwell: watches one area of a camera picture and reports customers in and out to Tillmaster.
// Usage: lookwell <camera key> <in command> <out command>
#include "apperror.h"
#include "cameraform.h"
#include "errors.h"
#include "platform/runtime.h"

#include <QApplication>
#include <csignal>
#include <QThreadPool>

int main(int argc, char** argv) {
    // A write to a pipe or socket whose reader has gone fails; it does not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Lookwell"));
    set_application_title(QStringLiteral("Lookwell"));
    fit_message_box_captions();
    QStringList args = QCoreApplication::arguments().mid(1);
    int rc = 0;
    {
        std::unique_ptr<Tcameraform> form;
        try {
            Tcameraform::Options o;
            o.cur = QCoreApplication::applicationDirPath() + QLatin1Char('/');
            form = std::make_unique<Tcameraform>(args, o);
        } catch (const VekError&) {
            return 2;
        }
        form->show();
        rc = app.exec();
    }
    QThreadPool::globalInstance()->waitForDone(5000);
    return rc;
}
