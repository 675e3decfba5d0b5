#include "splashform.h"

#include "apperror.h"
#include "justone.h"
#include "platform/winregistry.h"
#include "vekshell.h"
#include "vektools.h"
#include "webserver.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QSystemTrayIcon>
#include <cstdio>
#include <unistd.h>

namespace {
const QString kTitle = QStringLiteral("Skyrail");
}

QPixmap skyrail_logo(int width, int height) {
    QPixmap pm(width, height);
    pm.fill(Qt::white);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(width / 412.0, height / 80.0);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2f, 0x7f, 0xc1));
    p.drawEllipse(QPointF(40, 40), 30, 30);
    p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16, 52), QPointF(64, 28));
    p.setPen(QPen(QColor(0xff, 0xcc, 0x00), 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(16, 60), QPointF(64, 36));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(28, 30), 5, 5);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(38);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(0x1d, 0x4f, 0x7a));
    p.drawText(QPointF(84, 53), kTitle);
    f.setPixelSize(16);
    f.setBold(false);
    p.setFont(f);
    p.setPen(QColor(0x5a, 0x78, 0x90));
    p.drawText(QPointF(250, 53), QStringLiteral("queue dashboard"));
    return pm;
}

QIcon skyrail_icon() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x2f, 0x7f, 0xc1));
    p.drawEllipse(QPointF(32, 32), 30, 30);
    p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 44), QPointF(56, 20));
    p.setPen(QPen(QColor(0xff, 0xcc, 0x00), 4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(8, 54), QPointF(56, 30));
    return QIcon(pm);
}

Tsplashform::Tsplashform(const QString& cur) : cur_(cur) {
    setWindowTitle(kTitle);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(412, 80);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    setWindowIcon(skyrail_icon());
    Image1 = skyrail_logo(412, 80);
    Timer1.setInterval(1000);
    Timer1.setName(QStringLiteral("Timer1"));
    Timer1.onTimer = [this](Timer&) { Timer1Timer(); };
}

Tsplashform::~Tsplashform() {
    if (entry_) WindowRegistry::instance().remove(entry_);
    if (server_) server_->stop();
}

QString Tsplashform::dashboard_address() const {
    return QStringLiteral("http://127.0.0.1:%1/").arg(server_ ? server_->port() : 0);
}

bool Tsplashform::FormCreate() {
    // A second start ends here (exit code 0) after the running one has opened the dashboard.
    JustOnce = new TXJustOne(this);
    JustOnce->setEnabled(true);

    ServerOptions options;
    QString text;
    try {
        // Names the dashboard is reached by besides its addresses, localhost and this machine's
        // name, separated by commas (read before the port, so the port stays the section's first key).
        for (const QString& name :
             ini_read(cur_ + QStringLiteral("settings.ini"), kTitle, QStringLiteral("hosts"), QString())
                 .split(QLatin1Char(','), Qt::SkipEmptyParts))
            if (!name.trimmed().isEmpty()) options.hostNames.push_back(name.trimmed().toStdString());
        // A first start writes the default port back; a file that cannot take it keeps its old bytes.
        text = ini_read(cur_ + QStringLiteral("settings.ini"), kTitle, QStringLiteral("port"), QStringLiteral("8888"));
    } catch (const std::exception& e) {
        report_error(error_message(e));
        return false;
    }
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535) {
        report_error(QStringLiteral("The web port \"%1\" is not a whole number from 1 to 65535 "
                                    "(settings.ini [Skyrail] port)")
                         .arg(text));
        return false;
    }
    try {
        server_ = std::make_unique<SkyrailServer>(cur_, Clock::instance(), options);
        server_->bind(port);
        server_->start();
    } catch (const std::exception& e) {
        server_.reset();
        report_error(error_message(e));
        return false;
    }
    registerEntry();
    return true;
}

// The window entry another start looks for. That start blanks the first "Skyrail" it finds (its
// own application entry, the newest) and raises the next: this entry, registered after this
// program's application entry and moved to the top by every raise. The raise opens the dashboard.
void Tsplashform::registerEntry() {
    WindowHandlers h;
    h.close = [this] { N1Click(); };
    h.raise = [this] {
        N2Click();
        if (isVisible()) {
            showNormal();
            raise();
            activateWindow();
        }
        WindowRegistry::instance().setCaption(entry_, kTitle); // ready for the start after
    };
    entry_ = WindowRegistry::instance().add(kTitle, std::move(h));
}

void Tsplashform::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    if (!activated_) {
        activated_ = true;
        FormActivate();
    }
}

void Tsplashform::FormActivate() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        PopupMenu = new QMenu(this);
        PopupMenu->addAction(QStringLiteral("Maximize"), this, [this] { N2Click(); });
        PopupMenu->addAction(QStringLiteral("Exit"), this, [this] { N1Click(); });
        tray_ = new QSystemTrayIcon(skyrail_icon(), this);
        tray_->setToolTip(kTitle);
        tray_->setContextMenu(PopupMenu);
        tray_->show();
        QMetaObject::invokeMethod(this, [this] { hide(); }, Qt::QueuedConnection);
    } else {
        std::fprintf(stderr, "Skyrail: no system tray here; the start-up window stays open, and closing it ends "
                             "the program.\n");
    }
    Timer1.setEnabled(true);
}

void Tsplashform::Timer1Timer() {
    Timer1.setEnabled(false);
    N2Click();
}

void Tsplashform::N2Click() {
    if (server_) launch_program(dashboard_address());
}

void Tsplashform::N1Click() {
    if (tray_) tray_->hide();
    QApplication::quit();
}

void Tsplashform::closeEvent(QCloseEvent* e) {
    // Without a tray the form is the program: closing it is "Exit".
    e->accept();
    N1Click();
}

void Tsplashform::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, Image1);
}
