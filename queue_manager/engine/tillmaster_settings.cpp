/*
 * Reads Tillmaster's settings from an INI file into the object's fields, turns them back into a
 * list of key writes, and passes them on to the engine's settings. load keeps each field's current
 * value when a key is missing and collects the keys whose text it cannot use. Numeric fields stay
 * strings and are only checked for digits. save_writes turns the fields back into text and hashes
 * passwords that changed; saved must then be called with the writes that were stored, so later
 * saves keep those hashes. apply_to converts the digit strings to numbers for the engine, falling
 * back to the engine's defaults.
 */
#include "tillmaster_settings.h"

#include "errors.h"
#include "password.h"

#include <QNetworkInterface>
#include <QRegularExpression>
#include <climits>

namespace {

const QString G = QStringLiteral("General");
const QString V = QStringLiteral("Viewer");

// Empty text gives false, as does any sign, space or non-ASCII character, so "-5" and " 5" are not
// numbers here.
bool digits_only(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar c : text)
        if (c < u'0' || c > u'9') return false;
    return true;
}

// Strict boolean of a settings value: a whole number or True/False in any case.
bool parse_bool(const QString& text, bool& out) {
    bool ok = false;
    // toLongLong accepts a sign, so "-1", which flag writes for viewer settings, reads as true;
    // "2" also reads as true.
    const long long n = text.trimmed().toLongLong(&ok);
    if (ok) {
        out = n != 0;
        return true;
    }
    if (text.trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0) {
        out = true;
        return true;
    }
    if (text.trimmed().compare(QLatin1String("false"), Qt::CaseInsensitive) == 0) {
        out = false;
        return true;
    }
    // Any other text, such as "maybe" or "yes", is reported as unusable, and the caller's value is
    // left alone.
    return false;
}

// A field's number for the engine: digits only, capped so that seconds * 1000 fits a timer.
int engine_number(const QString& text, int fallback, long long cap) {
    if (!digits_only(text)) return fallback;
    bool ok = false;
    // Digits that overflow a long long fail the parse; like a value that is too large, they become
    // the cap.
    long long n = text.toLongLong(&ok);
    if (!ok || n > cap) n = cap;
    return int(n);
}

// INT_MAX / 1000 is 2147483, and 2147483 seconds × 1000 = 2147483000 milliseconds, which still
// fits an int.
constexpr long long kSecondsCap = INT_MAX / 1000;

} // namespace

// The ranges are static, so the returned reference stays valid after the call. A key that is not
// listed gets 0 to INT_MAX.
const NumericRange& TillmasterSettings::range(const QString& key) {
    static const NumericRange lightdelay{5, 30}, pause{1, 10}, displays{1, 5}, customers{1, 200},
        visit{0, 200}, entrance{0, 200}, none{0, INT_MAX};
    if (key == QLatin1String("lightdelay")) return lightdelay;
    if (key == QLatin1String("pause_seconds")) return pause;
    if (key == QLatin1String("number_of_displays")) return displays;
    if (key == QLatin1String("numofcustomers")) return customers;
    if (key == QLatin1String("minimumvisit")) return visit;
    if (key == QLatin1String("entrancedelay")) return entrance;
    return none;
}

QString TillmasterSettings::numeric_rule(const QString& text, const NumericRange& r) {
    long long n = 0;
    if (!text.isEmpty()) {
        bool ok = false;
        n = text.toLongLong(&ok);
        // Digits too long for a long long count as the largest value; other unparsable text counts
        // as 0. Both are then clamped. For lightdelay (5 to 30): "" gives 5, "40" gives 30, and a
        // 20-digit string gives 30.
        if (!ok) n = digits_only(text) ? LLONG_MAX : 0;
    }
    if (n < r.min) n = r.min;
    if (n > r.max) n = r.max;
    return QString::number(n);
}

QString TillmasterSettings::pick_server_ip(const QList<QHostAddress>& addresses) {
    for (const QHostAddress& a : addresses)
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a.toString();
    return QStringLiteral("127.0.0.1");
}

// Loopback addresses of up interfaces are included here; pick_server_ip skips them later.
QList<QHostAddress> TillmasterSettings::up_ipv4_addresses() {
    QList<QHostAddress> out;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        if (!(iface.flags() & QNetworkInterface::IsUp)) continue;
        for (const QNetworkAddressEntry& e : iface.addressEntries())
            if (e.ip().protocol() == QAbstractSocket::IPv4Protocol) out << e.ip();
    }
    return out;
}

QStringList TillmasterSettings::load(const QString& fileName) {
    // A default-built object that supplies the boolean defaults. Numeric and text fields use the
    // field's current value as their default instead.
    const TillmasterSettings d;
    QStringList bad;
    auto read = [&](const QString& section, const QString& key, const QString& def) {
        return ini_read(fileName, section, key, def);
    };
    auto number = [&](const QString& section, const QString& key, QString& field) {
        // The field's current value is the default, so a missing key leaves the field as it is. On
        // a bad value the field is also left unchanged and the key is listed.
        const QString v = read(section, key, field);
        if (digits_only(v))
            field = v;
        else
            bad << key;
    };
    auto text = [&](const QString& section, const QString& key, QString& field) {
        // Text fields take the stored text without any check.
        field = read(section, key, field);
    };
    auto boolean = [&](const QString& section, const QString& key, bool& field, bool def) {
        bool b = false;
        if (parse_bool(read(section, key, def ? QStringLiteral("1") : QStringLiteral("0")), b))
            field = b;
        else
            bad << key;
    };
    auto colour = [&](const QString& key, TColor& field, TColor def) {
        try {
            // colour_from_text throws ConvertError on text it cannot convert, and the field then
            // keeps its value.
            field = colour_from_text(read(V, key, colour_to_hex_text(def)));
        } catch (const ConvertError&) {
            bad << key;
        }
    };

    number(G, QStringLiteral("lightdelay"), lightdelay);
    text(G, QStringLiteral("serverip"), serverip);
    text(G, QStringLiteral("serverport"), serverport);
    number(V, QStringLiteral("pause_seconds"), pause_seconds);
    number(V, QStringLiteral("number_of_displays"), number_of_displays);
    boolean(V, QStringLiteral("horizontal"), horizontal, d.horizontal);
    boolean(V, QStringLiteral("full_screen"), full_screen, d.full_screen);
    boolean(G, QStringLiteral("logs_state"), logs_state, d.logs_state);
    boolean(G, QStringLiteral("auto_start"), auto_start, d.auto_start);
    boolean(G, QStringLiteral("forcequeuecheck"), forcequeuecheck, d.forcequeuecheck);
    boolean(G, QStringLiteral("forcebuttons"), forcebuttons, d.forcebuttons);
    boolean(G, QStringLiteral("auto_mode"), auto_mode, d.auto_mode);
    number(G, QStringLiteral("numofcustomers"), numofcustomers);
    number(G, QStringLiteral("minimumvisit"), minimumvisit);
    number(G, QStringLiteral("entrancedelay"), entrancedelay);
    text(G, QStringLiteral("check_cam"), check_cam);
    text(G, QStringLiteral("check_cam_title"), check_cam_title);
    text(G, QStringLiteral("fullcashiers"), fullcashiers);
    text(G, QStringLiteral("closedcashiers"), closedcashiers);
    // The stored text is kept apart from the editable field, so save_writes can tell an untouched
    // stored hash from a new entry.
    stored_admin_pass = read(G, QStringLiteral("admin_pass"), QString());
    stored_viewer_pass = read(G, QStringLiteral("viewer_pass"), QString());
    admin_pass = stored_admin_pass;
    viewer_pass = stored_viewer_pass;
    text(G, QStringLiteral("ValueOID_1"), ValueOID_1);
    text(G, QStringLiteral("ValueOID_2"), ValueOID_2);
    text(G, QStringLiteral("position"), position);
    colour(QStringLiteral("cashierclose_color"), cashierclose_color, kCashierCloseColour);
    colour(QStringLiteral("cashieroff_color"), cashieroff_color, kCashierOffColour);
    colour(QStringLiteral("cashieron_color"), cashieron_color, kCashierOnColour);
    colour(QStringLiteral("cashierback_color"), cashierback_color, kCashierBackColour);

    if (serverip == QLatin1String("0.0.0.0"))
        serverip = pick_server_ip(local_addresses ? local_addresses() : QList<QHostAddress>{});
    return bad;
}

namespace {
QString stored_password(const QString& field, const QString& stored) {
    // An empty field is stored empty, not hashed.
    if (field.isEmpty()) return QString();
    // A field still equal to a stored hash is written back as it is, so a hash is never hashed
    // again. Stored text that is not a hash does get hashed.
    if (field == stored && is_password_hash(stored)) return stored;
    return password_hash(field);
}
// On gives "-1" for viewer settings and "1" otherwise; off is "0". parse_bool reads all three.
QString flag(bool on, bool viewer) { return on ? (viewer ? QStringLiteral("-1") : QStringLiteral("1")) : QStringLiteral("0"); }
} // namespace

QList<IniWrite> TillmasterSettings::save_writes() const {
    // Hashes first: a failure here writes nothing.
    const QString admin = stored_password(admin_pass, stored_admin_pass);
    const QString viewer = stored_password(viewer_pass, stored_viewer_pass);
    return {
        {G, QStringLiteral("lightdelay"), lightdelay},
        {G, QStringLiteral("serverip"), serverip},
        {G, QStringLiteral("serverport"), serverport},
        {V, QStringLiteral("pause_seconds"), pause_seconds},
        {V, QStringLiteral("number_of_displays"), number_of_displays},
        {V, QStringLiteral("horizontal"), flag(horizontal, true)},
        {V, QStringLiteral("full_screen"), flag(full_screen, true)},
        {G, QStringLiteral("logs_state"), flag(logs_state, false)},
        {G, QStringLiteral("auto_start"), flag(auto_start, false)},
        {G, QStringLiteral("forcequeuecheck"), flag(forcequeuecheck, false)},
        {G, QStringLiteral("forcebuttons"), flag(forcebuttons, false)},
        {G, QStringLiteral("check_cam"), check_cam},
        {G, QStringLiteral("check_cam_title"), check_cam_title},
        {G, QStringLiteral("fullcashiers"), fullcashiers},
        {G, QStringLiteral("closedcashiers"), closedcashiers},
        {G, QStringLiteral("numofcustomers"), numofcustomers},
        {G, QStringLiteral("minimumvisit"), minimumvisit},
        {G, QStringLiteral("entrancedelay"), entrancedelay},
        {G, QStringLiteral("admin_pass"), admin},
        {G, QStringLiteral("viewer_pass"), viewer},
        {V, QStringLiteral("cashierclose_color"), colour_to_text(cashierclose_color)},
        {V, QStringLiteral("cashieroff_color"), colour_to_text(cashieroff_color)},
        {V, QStringLiteral("cashieron_color"), colour_to_text(cashieron_color)},
        {V, QStringLiteral("cashierback_color"), colour_to_text(cashierback_color)},
    };
}

// Call this with the writes that were stored. The password fields then take the written hashes, so
// the next save_writes keeps them unchanged.
void TillmasterSettings::saved(const QList<IniWrite>& writes) {
    for (const IniWrite& w : writes) {
        if (w.key == QLatin1String("admin_pass")) stored_admin_pass = admin_pass = w.value;
        if (w.key == QLatin1String("viewer_pass")) stored_viewer_pass = viewer_pass = w.value;
    }
}

void TillmasterSettings::apply_to(EngineSettings& e) const {
    // Fallbacks come from the engine's own defaults, not from this object's.
    const EngineSettings& d = engine_defaults();
    // Durations in seconds are capped at kSecondsCap, while counts (numofcustomers,
    // number_of_displays) are capped only at INT_MAX. The limits from range() are not applied
    // here, so an entrancedelay of 500 would reach the engine as 500.
    e.lightdelay = engine_number(lightdelay, d.lightdelay, kSecondsCap);
    // Text and boolean fields are copied unchanged.
    e.serverip = serverip;
    e.serverport = serverport;
    e.logs_state = logs_state;
    e.forcequeuecheck = forcequeuecheck;
    e.forcebuttons = forcebuttons;
    e.numofcustomers = engine_number(numofcustomers, d.numofcustomers, INT_MAX);
    e.minimumvisit = engine_number(minimumvisit, d.minimumvisit, kSecondsCap);
    e.entrancedelay = engine_number(entrancedelay, d.entrancedelay, kSecondsCap);
    e.check_cam = check_cam;
    e.check_cam_title = check_cam_title;
    e.fullcashiers = fullcashiers;
    e.closedcashiers = closedcashiers;
    e.number_of_displays = engine_number(number_of_displays, d.number_of_displays, INT_MAX);
    e.auto_start = auto_start;
    e.ValueOID_1 = ValueOID_1;
    e.ValueOID_2 = ValueOID_2;
}
