// The queue service's links on the engine fixture: a row write held by another transaction, the
// database server lost and back, and I/O module stand-ins that refuse or never answer.
#include "queue_service_helpers.h"

#include "createdb.h"
#include "firebird_server.h"
#include "held_update.h"
#include "silent_module.h"

#include <QTest>

class TestServiceLinks : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void startStaysUpWhenItsRowWriteFails();
    void serverRestartQueuesTheCallsAgain();
    void moduleOutageSaidOnce();
    void moduleBehindSaidOnce();

private:
    // Starts a private Firebird server with the installed database and opens the fixture on it.
    bool open_on_server(FirebirdServer& fb, QString* file, QString* err);
    ServiceFixture* f = nullptr;
    QueueEngine* e = nullptr;
    QueueService* s = nullptr;
};

void TestServiceLinks::init() {
    f = new ServiceFixture;
    QString err;
    QVERIFY2(f->open_service(&err), qPrintable(err));
    e = f->engine.get();
    s = f->service.get();
}

void TestServiceLinks::cleanup() {
    delete f;
    f = nullptr;
    e = nullptr;
    s = nullptr;
}

bool TestServiceLinks::open_on_server(FirebirdServer& fb, QString* file, QString* err) {
    try {
        fb.start();
    } catch (const std::exception& ex) {
        *err = QString::fromLocal8Bit(ex.what());
        return false;
    }
    *file = fb.dataFolder() + "/main.fdb";
    if (!create_database_if_missing(*file)) {
        *err = "cannot create " + *file;
        return false;
    }
    delete f;
    f = new ServiceFixture;
    if (!f->open_service(err, fb.path(*file), fb.password())) return false;
    e = f->engine.get();
    s = f->service.get();
    return true;
}

// ---------------------------------------------------------------- the database link

// The row write at the end of a start meets another PC's transaction holding the row: after at most
// about 3 s it is reported, the service stays up, and the next poll writes the row.
void TestServiceLinks::startStaysUpWhenItsRowWriteFails() {
    FirebirdServer fb;
    QString file, err;
    QVERIFY2(open_on_server(fb, &file, &err), qPrintable(err));
    IoModuleStandIn m1;
    QVERIFY(m1.start());
    f->add_positions({DeskSpec("Desk 1", 1, m1.address()), DeskSpec("Desk 2", 1, {})});
    e->settings.number_of_displays = 1;
    f->dbs->genquerycom.write("manual stopped*");
    {
        HeldUpdate held(fb.path(file), "update \"actions\" set \"title\"='auto stopped' where \"aa\"=100",
                        fb.password());
        QElapsedTimer t;
        t.start();
        QVERIFY(s->stop_buttonClick());
        QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(f->reported.size(), 1);
        QVERIFY(s->running() && e->desk_count() == 2 && !s->mode_buttons_enabled);
        QVERIFY(s->TCPServer().active() && s->ltimer.enabled());
        QVERIFY(s->state_unwritten());
        QVERIFY(wait_until([&] { return f->records("reelmont").size() == 1; }));
        QCOMPARE(f->stats_rows(Astop), 0);
        // While the row is still held the poll waits no longer than the write did.
        f->reported.clear();
        t.restart();
        f->clock.advance(3000);
        QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
        QVERIFY(s->state_unwritten() && s->running());
    } // the holder rolls back
    f->clock.advance(3000);
    QVERIFY(!s->state_unwritten());
    QCOMPARE(row_title(*f), QString("manual started*"));
    QVERIFY(s->running());
}

// The database server killed while the service runs, and started again: the loss and the return
// are logged once each (activity log and onDailyLog), no box shows meanwhile, and afterwards "queue" holds a row for exactly the desks that condition.tmp shows calling: a call
// made during the outage is queued again, a call kept through it is not doubled, the row of a desk
// that is not calling is removed.
void TestServiceLinks::serverRestartQueuesTheCallsAgain() {
    FirebirdServer fb;
    QString file, err;
    QVERIFY2(open_on_server(fb, &file, &err), qPrintable(err));
    QStringList faults;
    e->onDailyLog = [&](const QString& line) { faults << line; };
    f->add_positions({DeskSpec("Desk 1"), DeskSpec("Desk 2"), DeskSpec("Desk 3")});
    e->set_mode(true); // announcements keep their rows
    e->settings.number_of_displays = 1;
    QVERIFY(s->stop_buttonClick());
    QVERIFY(s->running() && e->desk_count() == 3);
    e->cameratimer(0, Sout);                 // Desk 1 calls
    f->dbs->queue.append_call(e->prox_position_aa[2], 2, 0); // a row of Desk 3, which stays busy
    QCOMPARE(f->dbs->genquery.exec("select count(*) from \"queue\"").rows[0][0].toInt(), 2);

    fb.stop();
    e->cameratimer(1, Sout); // Desk 2 calls: its row cannot be written
    QVERIFY(e->led_get_state(e->led_out, 1));
    for (int i = 0; i < 6; ++i) f->clock.advance(1000);
    QCOMPARE(faults.size(), 1);
    QVERIFY2(faults[0].contains("is lost") && faults[0].contains(fb.path(file)), qPrintable(faults[0]));
    QCOMPARE(e->logs.filter("is lost").size(), 1);
    QVERIFY(s->link_down());

    try {
        fb.start();
    } catch (const std::exception& ex) {
        QFAIL(ex.what());
    }
    QVERIFY(wait_until([&] { f->clock.advance(1000); return !s->link_down(); }, 30000));
    QCOMPARE(faults.size(), 2);
    QVERIFY2(faults[1].contains("connected again"), qPrintable(faults[1]));
    QCOMPARE(e->logs.filter("database: 1 calls queued again").size(), 1);
    f->clock.advance(1000); // condition.tmp written anew
    QSet<int> calling, queued;
    const QStringList lines = ServiceFixture::file_text(e->condition_path()).split("\r\n", Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3);
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].endsWith("|1")) calling << i;
    for (const QVariantList& r : f->dbs->genquery.exec("select \"index_\" from \"queue\"").rows) {
        QVERIFY(!queued.contains(r[0].toInt()));
        queued << r[0].toInt();
    }
    QCOMPARE(calling, (QSet<int>{0, 1}));
    QCOMPARE(queued, calling);
    QVERIFY(f->reported.isEmpty());
}

// ---------------------------------------------------------------- module links

// A desk's module that stops answering (its port refuses) is said once in both logs, naming the desk
// and the address, however many requests fail; its return is said once.
void TestServiceLinks::moduleOutageSaidOnce() {
    QStringList daily;
    e->onDailyLog = [&](const QString& line) { daily << line; };
    auto m = std::make_unique<IoModuleStandIn>();
    QVERIFY(m->start());
    const int port = m->port();
    const QString address = m->address();
    f->add_positions({DeskSpec("Desk 1", 1, address), DeskSpec("Desk 2", 1, {})});
    e->settings.number_of_displays = 0;
    QVERIFY(s->stop_buttonClick());
    f->clock.advance(3000);
    f->flush();
    QCoreApplication::processEvents();
    QVERIFY(daily.isEmpty());
    m.reset(); // nothing listens there now
    for (int i = 0; i < 3; ++i) {
        e->lamp_on(0);
        e->lamp_off(0);
        f->clock.advance(3000);
        f->flush();
    }
    const QString down = "I/O module of desk \"Desk 1\" at " + address + " does not answer: ";
    QVERIFY(wait_until([&] { return !daily.isEmpty(); }));
    QTest::qWait(100);
    QCOMPARE(daily.size(), 1);
    QVERIFY2(daily[0].startsWith(down), qPrintable(daily[0]));
    QCOMPARE(e->logs.filter(down).size(), 1);

    m = std::make_unique<IoModuleStandIn>();
    QCOMPARE(m->start("127.0.0.1", port), port);
    e->lamp_on(0);
    e->lamp_on(0);
    f->flush();
    const QString back = "I/O module of desk \"Desk 1\" at " + address + " answers again";
    QVERIFY(wait_until([&] { return daily.size() == 2; }));
    QTest::qWait(100);
    QCOMPARE(daily.last(), back);
    QCOMPARE(daily.size(), 2);
    QCOMPARE(e->logs.filter(back).size(), 1);
}

// A module that takes requests and never answers while its desk keeps calling: its queue is bounded
// and its late pulses dropped, said once when it begins and once when the queue has run dry.
void TestServiceLinks::moduleBehindSaidOnce() {
    QStringList daily;
    e->onDailyLog = [&](const QString& line) { daily << line; };
    SilentModule silent;
    QVERIFY(silent.port() > 0);
    f->data->HTTPpost.timeout_ms = 1000;
    f->add_positions({DeskSpec("Desk 1", 1, silent.address())});
    e->settings.number_of_displays = 0;
    QVERIFY(s->stop_buttonClick());
    for (int i = 0; i < 20; ++i) e->lamp_on(0);
    f->clock.advance(3000);
    const QString name = "I/O module of desk \"Desk 1\" at " + silent.address();
    QVERIFY(wait_until([&] { return daily.filter("has caught up").size() == 1; }, 60000));
    QCOMPARE(daily.filter(name + " is behind: its lamp requests that no longer matter are dropped").size(), 1);
    QCOMPARE(daily.filter(name + " does not answer: ").size(), 1);
    const QString caughtUp = daily.filter("has caught up").first();
    QVERIFY2(caughtUp.startsWith(name + " has caught up; "), qPrintable(caughtUp));
    QVERIFY(silent.accepted() <= LampRelay::kMaxQueued + 2);
}

QTEST_GUILESS_MAIN(TestServiceLinks)
#include "test_service_links.moc"
