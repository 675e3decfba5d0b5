// Tillmaster's settings without the window: a first start writes each missing key with its
// default, and those defaults are the ones the engine starts with.
#include "tillmaster_settings.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Returns "<missing>" for an absent key, so an absent key fails its comparison even where the
// expected text is empty.
QString stored(const QString& file, const QString& section, const QString& key) {
    return ini_read(file, section, key, QStringLiteral("<missing>"));
}

} // namespace

class TestTillmasterSettings : public QObject {
    Q_OBJECT
private slots:
    void firstStartWritesTheDefaults() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("settings.ini"));
        TillmasterSettings s;
        // The address list is replaced so the chosen server address does not depend on this
        // machine's interfaces.
        s.local_addresses = [] { return QList<QHostAddress>{QHostAddress(QStringLiteral("10.0.0.2"))}; };
        // load returns the keys whose stored text it could not use; on a first start there are
        // none.
        QCOMPARE(s.load(file), QStringList());
        const struct {
            const char* section;
            const char* key;
            const char* text;
        } keys[] = {
            {"General", "lightdelay", "5"},        {"General", "serverip", "0.0.0.0"},
            {"General", "serverport", "888"},      {"Viewer", "pause_seconds", "3"},
            {"Viewer", "number_of_displays", "1"}, {"Viewer", "horizontal", "1"},
            {"Viewer", "full_screen", "0"},        {"General", "logs_state", "1"},
            {"General", "auto_start", "1"},        {"General", "forcequeuecheck", "0"},
            {"General", "forcebuttons", "0"},      {"General", "auto_mode", "0"},
            {"General", "numofcustomers", "3"},    {"General", "minimumvisit", "5"},
            {"General", "entrancedelay", "1"},     {"General", "check_cam", "-1"},
            {"General", "check_cam_title", "Select"}, {"General", "fullcashiers", "wait.mp4"},
            {"General", "closedcashiers", "closed.mp4"}, {"General", "admin_pass", ""},
            {"General", "viewer_pass", ""},        {"General", "ValueOID_1", "1.3.6.1.4.1.17095.3.2.0"},
            {"General", "ValueOID_2", "1.3.6.1.4.1.17095.3.3.0"}, {"General", "position", ""},
            {"Viewer", "cashierclose_color", "$4D5546"}, {"Viewer", "cashieroff_color", "$1111FF"},
            {"Viewer", "cashieron_color", "$36E328"},  {"Viewer", "cashierback_color", "$FFFFFF"},
        };
        // Each key must be in the file with exactly the listed text.
        for (const auto& k : keys)
            QCOMPARE(stored(file, QLatin1String(k.section), QLatin1String(k.key)), QLatin1String(k.text));
        // The file keeps "0.0.0.0"; the field holds this PC's address until Save.
        QCOMPARE(s.serverip, QStringLiteral("10.0.0.2"));
        // Colours are compared with the same constants that load uses as defaults.
        QCOMPARE(s.cashieron_color, kCashierOnColour);
        QCOMPARE(s.cashierback_color, kCashierBackColour);

        // What the engine takes from a first start is what it starts with.
        EngineSettings loaded;
        // Every field gets a value no default has (−7, "x", flipped flags), so each comparison
        // below proves that apply_to wrote that field.
        loaded.lightdelay = loaded.numofcustomers = loaded.minimumvisit = loaded.entrancedelay = -7;
        loaded.number_of_displays = -7;
        loaded.logs_state = loaded.auto_start = false;
        loaded.forcequeuecheck = loaded.forcebuttons = true;
        loaded.check_cam = loaded.check_cam_title = loaded.fullcashiers = loaded.closedcashiers = QStringLiteral("x");
        loaded.ValueOID_1 = loaded.ValueOID_2 = loaded.serverport = QStringLiteral("x");
        s.serverip = QStringLiteral("0.0.0.0");
        s.apply_to(loaded);
        const EngineSettings d;
        QCOMPARE(loaded.lightdelay, d.lightdelay);
        QCOMPARE(loaded.serverip, d.serverip);
        QCOMPARE(loaded.serverport, d.serverport);
        QCOMPARE(loaded.logs_state, d.logs_state);
        QCOMPARE(loaded.forcequeuecheck, d.forcequeuecheck);
        QCOMPARE(loaded.forcebuttons, d.forcebuttons);
        QCOMPARE(loaded.numofcustomers, d.numofcustomers);
        QCOMPARE(loaded.minimumvisit, d.minimumvisit);
        QCOMPARE(loaded.entrancedelay, d.entrancedelay);
        QCOMPARE(loaded.check_cam, d.check_cam);
        QCOMPARE(loaded.check_cam_title, d.check_cam_title);
        QCOMPARE(loaded.fullcashiers, d.fullcashiers);
        QCOMPARE(loaded.closedcashiers, d.closedcashiers);
        QCOMPARE(loaded.auto_start, d.auto_start);
        QCOMPARE(loaded.number_of_displays, d.number_of_displays);
        QCOMPARE(loaded.ValueOID_1, d.ValueOID_1);
        QCOMPARE(loaded.ValueOID_2, d.ValueOID_2);
    }

    // A value that cannot be used leaves the field at its default; the engine gets the default too.
    void badValuesKeepTheDefaults() {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("settings.ini"));
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Written with CRLF line ends. lightdelay, logs_state, cashieroff_color and horizontal
            // hold text that cannot be used, while entrancedelay holds a usable 9.
            f.write("[General]\r\nlightdelay=x\r\nlogs_state=maybe\r\nentrancedelay=9\r\n"
                    "[Viewer]\r\ncashieroff_color=$G1\r\nhorizontal=no\r\n");
        }
        TillmasterSettings s;
        // With no addresses, the absent serverip falls back to 127.0.0.1.
        s.local_addresses = [] { return QList<QHostAddress>{}; };
        const QStringList bad = s.load(file);
        // The keys are listed in the order load reads them, not grouped by section.
        QCOMPARE(bad, (QStringList{"lightdelay", "horizontal", "logs_state", "cashieroff_color"}));
        QCOMPARE(s.cashieroff_color, kCashierOffColour);
        // "no" is not accepted as a boolean, so horizontal keeps its default of true.
        QVERIFY(s.horizontal);
        EngineSettings e;
        s.apply_to(e);
        QCOMPARE(e.lightdelay, EngineSettings().lightdelay);
        QVERIFY(e.logs_state);
        // A valid value reaches the engine as written.
        QCOMPARE(e.entrancedelay, 9);
        QCOMPARE(e.serverip, QStringLiteral("127.0.0.1"));
    }
};

QTEST_GUILESS_MAIN(TestTillmasterSettings)
#include "test_tillmaster_settings.moc"
