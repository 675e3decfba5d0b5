// A program folder in a temporary directory with a real embedded database, the data module, the
// engine on a manual clock, and helpers to read the outcome.
#pragma once

#include "createdb.h"
#include "dbs.h"
#include "dbs_engine_data.h"
#include "queue_engine.h"
#include "vektools.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <memory>

struct DeskSpec {
    DeskSpec(const QString& title, int active = 1, const QString& controls = {}, int camera = 0,
             int delay = 1, const QStringList& video = {})
        : title(title), active(active), controls(controls), camera(camera), delay(delay), video(video) {}
    QString title;
    int active;
    QString controls;
    int camera;
    int delay;
    QStringList video; // up to five; missing ones empty
};

class EngineFixture {
public:
    QTemporaryDir dir;
    QString cur;
    ManualClock clock;
    std::unique_ptr<Tdbs> dbs;
    std::unique_ptr<DbsEngineData> data;
    std::unique_ptr<QueueEngine> engine;

    // Creates the folder and the database; false with a message in error on failure. With a
    // serverPath ("host/port:file" of an installed database) the data module connects through that
    // server with the password given instead.
    bool open(QString* error = nullptr, const QString& serverPath = {}, const QString& password = {}) {
        try {
            cur = dir.path() + QLatin1Char('/');
            QDir(cur).mkpath(QStringLiteral("camsettings"));
            QDir(cur).mkpath(QStringLiteral("video"));
            if (serverPath.isEmpty()) {
                create_database_if_missing(cur + QStringLiteral("dbs/main.fdb"));
            } else {
                const QString ini = cur + QStringLiteral("settings.ini");
                ini_write(ini, QStringLiteral("DB"), QStringLiteral("path"), serverPath);
                ini_write(ini, QStringLiteral("DB"), QStringLiteral("password"), password);
            }
            dbs = std::make_unique<Tdbs>(cur);
            dbs->DataModuleCreate();
            data = std::make_unique<DbsEngineData>(*dbs);
            engine = std::make_unique<QueueEngine>(*data, cur, clock);
            return true;
        } catch (const std::exception& e) {
            if (error) *error = QString::fromUtf8(e.what());
            return false;
        }
    }

    // Adds rows to "positions" and returns their "aa".
    QList<int> add_positions(const QList<DeskSpec>& desks) {
        QList<int> keys;
        for (const DeskSpec& d : desks) {
            QVariantList v{d.title, d.active, d.controls.isEmpty() ? QVariant() : QVariant(d.controls),
                           d.camera, d.delay};
            for (int k = 0; k < 5; ++k) v << (k < d.video.size() ? QVariant(d.video[k]) : QVariant());
            dbs->genquery.exec(
                QStringLiteral("insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\","
                               "\"delay\",\"video1\",\"video2\",\"video3\",\"video4\",\"video5\") "
                               "values (:t,:a,:c,:cam,:d,:v1,:v2,:v3,:v4,:v5)"),
                v);
            keys << dbs->genquery.exec(QStringLiteral("select max(\"aa\") from \"positions\""))
                        .rows[0][0]
                        .toInt();
        }
        dbs->positions.Refresh();
        return keys;
    }

    void build() { engine->create_cashiers(data->positions()); }

    int count(const QString& sql) {
        const QueryResult r = dbs->genquery.exec(sql);
        return r.rows.isEmpty() || r.rows[0].isEmpty() ? 0 : r.rows[0][0].toInt();
    }
    int queue_rows(int index = -1) {
        return index < 0
                   ? count(QStringLiteral("select count(*) from \"queue\""))
                   : count(QStringLiteral("select count(*) from \"queue\" where \"index_\"=%1").arg(index));
    }
    int stats_rows(int action, int position = -1) {
        return count(
            QStringLiteral("select count(*) from \"stats\" where \"action\"=%1%2")
                .arg(action)
                .arg(position < 0 ? QString() : QStringLiteral(" and \"position\"=%1").arg(position)));
    }

    // off, busy, calling or free, from the lamp rows.
    QString state(int index) const {
        const QueueEngine& e = *engine;
        if (!e.led_get_state(e.led, index)) return QStringLiteral("off");
        if (e.led_get_state(e.led_in, index)) return QStringLiteral("busy");
        if (e.led_get_state(e.led_out, index)) return QStringLiteral("calling");
        return QStringLiteral("free");
    }
    QString states() const {
        QStringList s;
        for (int i = 0; i < engine->desk_count(); ++i) s << state(i);
        return s.join(QLatin1Char(','));
    }

    QString signal(int screen) const { return file_text(engine->signal_path(screen)); }
    QStringList signals_() const {
        QStringList s;
        for (int n = 1; n <= 5; ++n) s << signal(n);
        return s;
    }
    // Content of a file, "<none>" when it does not exist.
    static QString file_text(const QString& path) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<none>");
        return QString::fromLocal8Bit(f.readAll());
    }
    // A player takes screen n's file.
    void take(int screen) { QFile::remove(engine->signal_path(screen)); }
    void take_all() {
        for (int n = 1; n <= 5; ++n) take(n);
    }
    // The announced desks, from the "screen:" log lines.
    QList<int> announced() const {
        QList<int> out;
        for (const QString& l : engine->logs)
            if (l.startsWith(QLatin1String("screen:")))
                out << l.mid(7, l.indexOf(QLatin1Char('#')) - 7).toInt();
        return out;
    }
};
