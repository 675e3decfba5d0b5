// Skyrail's start-up form: the logo window that hides itself to the tray, the web server it
// starts, the single-instance guard and the tray menu.
#pragma once

#include "clock.h"

#include <QWidget>
#include <memory>

class QMenu;
class QSystemTrayIcon;
class SkyrailServer;
class TXJustOne;

// The logo picture drawn by the program (the form's Image1 and the tray icon).
QPixmap skyrail_logo(int width, int height);
QIcon skyrail_icon();

class Tsplashform : public QWidget {
public:
    // cur: the program folder.
    explicit Tsplashform(const QString& cur);
    ~Tsplashform() override;

    // The guard, the port from settings.ini [Skyrail] port, the server bound on it and serving.
    // Returns false after reporting why the server cannot start (the program then ends with 1).
    bool FormCreate();
    void Timer1Timer();
    void N2Click(); // "Maximize": the dashboard in the browser
    void N1Click(); // "Exit"

    QString dashboard_address() const;
    bool hasTray() const { return tray_ != nullptr; }

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void FormActivate();
    void registerEntry();

    QString cur_;
    TXJustOne* JustOnce = nullptr;
    std::unique_ptr<SkyrailServer> server_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* PopupMenu = nullptr;
    Timer Timer1;
    bool activated_ = false;
    quint64 entry_ = 0;
    QPixmap Image1;
};
