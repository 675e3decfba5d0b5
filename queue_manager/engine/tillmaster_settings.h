// Tillmaster's settings as the Settings tab's fields hold them, read from and written to settings.ini,
// and as the engine and service use them. Each default is written once: in EngineSettings for what
// the engine uses, in TillmasterSettings for the rest, in lamp_colours.h for the lamp colours.
#pragma once

#include "colors.h"
#include "lamp_colours.h"
#include "vektools.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

// The Settings tab's fields as the engine reads them, with their defaults; a key missing from the
// file is written with these.
struct EngineSettings {
    int lightdelay = 5;
    QString serverip = QStringLiteral("0.0.0.0");
    QString serverport = QStringLiteral("888");
    bool logs_state = true;
    bool forcequeuecheck = false;
    bool forcebuttons = false;
    int numofcustomers = 3;
    int minimumvisit = 5;
    int entrancedelay = 1;
    QString check_cam = QStringLiteral("-1"); // the check_cam button's hint: "aa" of the check camera
    QString check_cam_title = QStringLiteral("Select");
    QString fullcashiers = QStringLiteral("wait.mp4");
    QString closedcashiers = QStringLiteral("closed.mp4");

    // Service start and stop, players
    bool auto_start = true;     // start the service one second after the window first shows
    int number_of_displays = 1; // Reelmont instances and desktop links, 1 to 5

    // Inputs: SNMP traps of the I/O modules
    QString ValueOID_1 = QStringLiteral("1.3.6.1.4.1.17095.3.2.0"); // the on/off input
    QString ValueOID_2 = QStringLiteral("1.3.6.1.4.1.17095.3.3.0"); // the call button
    QString snmp_community = QStringLiteral("public"); // [General] snmp_community, read at each start
};

// A numeric field: whole numbers only, within a range.
struct NumericRange {
    int min;
    int max;
};

class TillmasterSettings {
public:
    // The engine's defaults.
    static const EngineSettings& engine_defaults() {
        static const EngineSettings defaults;
        return defaults;
    }

    // Fields, in the order in which they are read.
    QString lightdelay = QString::number(engine_defaults().lightdelay);
    QString serverip = engine_defaults().serverip;
    QString serverport = engine_defaults().serverport;
    QString pause_seconds = QStringLiteral("3");
    QString number_of_displays = QString::number(engine_defaults().number_of_displays);
    bool horizontal = true;
    bool full_screen = false;
    bool logs_state = engine_defaults().logs_state;
    bool auto_start = engine_defaults().auto_start;
    bool forcequeuecheck = engine_defaults().forcequeuecheck;
    bool forcebuttons = engine_defaults().forcebuttons;
    bool auto_mode = false;
    QString numofcustomers = QString::number(engine_defaults().numofcustomers);
    QString minimumvisit = QString::number(engine_defaults().minimumvisit);
    QString entrancedelay = QString::number(engine_defaults().entrancedelay);
    QString check_cam = engine_defaults().check_cam;
    QString check_cam_title = engine_defaults().check_cam_title;
    QString fullcashiers = engine_defaults().fullcashiers;
    QString closedcashiers = engine_defaults().closedcashiers;
    QString admin_pass; // the field's text
    QString viewer_pass;
    QString ValueOID_1 = engine_defaults().ValueOID_1;
    QString ValueOID_2 = engine_defaults().ValueOID_2;
    QString position;
    TColor cashierclose_color = kCashierCloseColour;
    TColor cashieroff_color = kCashierOffColour;
    TColor cashieron_color = kCashierOnColour;
    TColor cashierback_color = kCashierBackColour;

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
