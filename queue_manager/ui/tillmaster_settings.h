// Tillmaster's settings as the Settings tab's fields hold them, read from and written to settings.ini.
#pragma once

#include "colors.h"
#include "vektools.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

struct EngineSettings;

// A numeric field: whole numbers only, within a range.
struct NumericRange {
    int min;
    int max;
};

class TillmasterSettings {
public:
    // Fields, in the order in which they are read.
    QString lightdelay = QStringLiteral("5");
    QString serverip = QStringLiteral("0.0.0.0");
    QString serverport = QStringLiteral("888");
    QString pause_seconds = QStringLiteral("3");
    QString number_of_displays = QStringLiteral("1");
    bool horizontal = true;
    bool full_screen = false;
    bool logs_state = true;
    bool auto_start = true;
    bool forcequeuecheck = false;
    bool forcebuttons = false;
    bool auto_mode = false;
    QString numofcustomers = QStringLiteral("3");
    QString minimumvisit = QStringLiteral("5");
    QString entrancedelay = QStringLiteral("1");
    QString check_cam = QStringLiteral("-1");
    QString check_cam_title = QStringLiteral("Select");
    QString fullcashiers = QStringLiteral("wait.mp4");
    QString closedcashiers = QStringLiteral("closed.mp4");
    QString admin_pass; // the field's text
    QString viewer_pass;
    QString ValueOID_1 = QStringLiteral("1.3.6.1.4.1.17095.3.2.0");
    QString ValueOID_2 = QStringLiteral("1.3.6.1.4.1.17095.3.3.0");
    QString position;
    TColor cashierclose_color = 0x4D5546;
    TColor cashieroff_color = 0x1111FF;
    TColor cashieron_color = 0x36E328;
    TColor cashierback_color = 0xFFFFFF;

    // The password values as stored in the file (the fields start with them).
    QString stored_admin_pass;
    QString stored_viewer_pass;

    // The local IPv4 addresses of the interfaces that are up (replaceable in tests).
    std::function<QList<QHostAddress>()> local_addresses = up_ipv4_addresses;

    // Reads every key in order through ini_value, writing missing ones back with their defaults. A
    // value that cannot be converted leaves the field at its default and its key is returned; the
    // later keys still load. A serverip of "0.0.0.0" is replaced by an address of this PC (the file
    // keeps it until Save). Raises FileError when the file cannot be read or written.
    QStringList load(const QString& fileName);

    // The writes of Save, in order, with the stored form of every field. The passwords: the stored
    // value when the field still holds it (a stored clear value is hashed), "" when the field is
    // empty, else a new hash of the text. Raises VekError when hashing fails.
    QList<IniWrite> save_writes() const;
    // After a successful save of these writes: the fields and stored passwords take the saved forms.
    void saved(const QList<IniWrite>& writes);

    // Every field the engine and service read, as numbers within what their timers can hold.
    void apply_to(EngineSettings& engine) const;

    static const NumericRange& range(const QString& key);
    // The focus-out rule of a numeric field: empty gives 0, then the nearer bound outside the range.
    static QString numeric_rule(const QString& text, const NumericRange& range);
    // The first non-loopback address of the list, else "127.0.0.1".
    static QString pick_server_ip(const QList<QHostAddress>& addresses);
    static QList<QHostAddress> up_ipv4_addresses();
};
