// The shared database reached through a Firebird server, as a shop with several PCs runs it.
#include "dbs.h"
#include "errors.h"
#include "firebird_server.h"
#include "held_update.h"
#include "vektools.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>
#include <functional>
#include <memory>
#include <vector>

namespace {

// Makes an installed database with the makedb tool in the server's data folder.
QString make_database(const FirebirdServer& server, const QString& name = "main.fdb") {
    const QString file = server.dataFolder() + "/" + name;
    QProcess makedb;
    makedb.setProcessChannelMode(QProcess::MergedChannels);
    makedb.start(qEnvironmentVariable("VEK_BIN_DIR") + "/makedb", {file});
    if (!makedb.waitForFinished(60000) || makedb.exitCode() != 0)
        qFatal("makedb failed: %s", makedb.readAll().constData());
    return file;
}

// A program folder whose settings.ini names the database through the server.
struct Folder {
    QTemporaryDir dir;
    QString cur() const { return dir.path() + "/"; }
    void set(const QString& key, const QString& value) const {
        ini_write(cur() + "settings.ini", "DB", key, value);
    }
};

int count(GenQuery& q, const QString& table) {
    return q.exec(QString("select count(*) from \"%1\"").arg(table)).rows[0][0].toInt();
}

} // namespace

class TestDbsServer : public QObject {
    Q_OBJECT
    FirebirdServer server_;
    QString file_;

private slots:
    void initTestCase() {
        try {
            server_.start();
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        file_ = make_database(server_);
    }

    void dataModuleConnectsThroughTheServer() {
        Folder f;
        f.set("password", server_.password());
        f.set("path", server_.path(file_));
        Tdbs dbs(f.dir.path());
        dbs.DataModuleCreate();
        QVERIFY(dbs.connected());
        QVERIFY(dbs.positions.isOpen());
        dbs.genquery.exec("insert into \"positions\" (\"title\",\"active\") values (:t, 1)",
                          {"Ταμείο \"1\" 😀"});
        dbs.positions.Refresh();
        QCOMPARE(dbs.positions.RecordCount(), 1);
        QCOMPARE(dbs.positions.text(0, "title"), QString::fromUtf8("Ταμείο \"1\" 😀"));
        // The view was made anew at the start.
        QCOMPARE(
            dbs.genquery.exec("select count(*) from rdb$relations where rdb$relation_name = 'statsanalysis'")
                .rows[0][0]
                .toInt(),
            1);
        QVERIFY(dbs.genquery.exec("select * from \"statsanalysis\"").column("outdate") >= 0);
        dbs.genquery.exec("delete from \"positions\"");
    }

    // One Database per dashboard session beside the hub's data module: each sees the other's commits.
    void twoConnectionsShareTheRows() {
        Folder f;
        f.set("password", server_.password());
        f.set("path", server_.path(file_));
        Tdbs dbs(f.dir.path());
        dbs.DataModuleCreate();
        Database session;
        session.connect(QString(), "SYSDBA", server_.password(), server_.path(file_));

        const int queued = count(session.genquery, "queue");
        const int stats = count(session.genquery, "stats");
        dbs.queue.append_call(7, 0, 1);
        dbs.genquery.exec(
            "insert into \"stats\" (\"created\",\"position\",\"action\") values ('now', NULL, 7)");
        QCOMPARE(count(session.genquery, "queue"), queued + 1);
        QCOMPARE(count(session.genquery, "stats"), stats + 1);

        const QString title = QString::fromUtf8("auto started 'Ω' 🙂");
        session.genquerycom.write(title);
        QCOMPARE(dbs.genquerycom.read().value(), title);
        dbs.genquerycom.mark_taken();
        QCOMPARE(session.genquerycom.read().value(), title + "*");
        QCOMPARE(session.genquerycom.poll().value(), title + "*");
        dbs.genquerycom.write("manual stopped*");
        QCOMPARE(session.genquerycom.poll().value(), "manual stopped*");
        dbs.genquery.exec("delete from \"queue\"");
    }

    // Another PC's transaction holds the web command row: every write of it waits at most 3 s, then
    // fails (Firebird reports the time-out as an update conflict).
    void commandRowWaitsAtMostThreeSeconds() {
        Folder f;
        f.set("password", server_.password());
        f.set("path", server_.path(file_));
        Tdbs dbs(f.dir.path());
        dbs.DataModuleCreate();
        dbs.genquerycom.write("auto stopped*");
        const QList<std::pair<const char*, std::function<void()>>> writes = {
            {"write", [&] { dbs.genquerycom.write("auto started*"); }},
            {"mark", [&] { dbs.genquerycom.mark_taken(); }},
            {"mark the title read", [&] { dbs.genquerycom.mark_taken(QStringLiteral("auto stopped*")); }},
        };
        {
            HeldUpdate held(server_.path(file_), "update \"actions\" set \"title\"='manual started' where \"aa\"=100",
                            server_.password());
            for (const auto& [name, write] : writes) {
                QElapsedTimer t;
                t.start();
                QString error;
                try {
                    write();
                } catch (const VekError& e) {
                    error = e.message();
                }
                QVERIFY2(!error.isEmpty(), name);
                // Firebird counts the time-out in whole seconds of its lock manager.
                QVERIFY2(t.elapsed() >= 1500 && t.elapsed() < 10000,
                         qPrintable(QString("%1: %2 ms, %3").arg(name).arg(t.elapsed()).arg(error)));
            }
            // Reading never waits.
            QCOMPARE(dbs.genquerycom.read().value(), "auto stopped*");
        }
        // The holder gone (rolled back), the same write goes through at once.
        QElapsedTimer t;
        t.start();
        QVERIFY(dbs.genquerycom.mark_taken(QStringLiteral("auto stopped*")));
        dbs.genquerycom.write("manual stopped*");
        QVERIFY(t.elapsed() < 2500);
        QCOMPARE(dbs.genquerycom.read().value(), "manual stopped*");
    }

    void failuresAreClear_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password"); // "@" stands for the server's
        QTest::addColumn<QString>("path");     // "@port" and "@file" stand for the server's
        QTest::addColumn<QString>("named");
        QTest::newRow("wrong password") << "SYSDBA"
                                        << "Wrong-Word-1"
                                        << "127.0.0.1/@port:@file"
                                        << "@file";
        QTest::newRow("unknown user") << "NOBODY"
                                      << "@"
                                      << "127.0.0.1/@port:@file"
                                      << "@file";
        QTest::newRow("no server on the port") << "SYSDBA"
                                               << "@"
                                               << "127.0.0.1/@free:@file"
                                               << "127.0.0.1";
        QTest::newRow("no server, another password") << "SYSDBA"
                                                     << "Other-Word-3"
                                                     << "127.0.0.1/@free:@file"
                                                     << "127.0.0.1";
        QTest::newRow("file the server lacks") << "SYSDBA"
                                               << "@"
                                               << "127.0.0.1/@port:/no/such/main.fdb"
                                               << "/no/such/main.fdb";
    }

    void failuresAreClear() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, path);
        QFETCH(QString, named);
        if (password == "@") password = server_.password();
        quint16 freePort = 0;
        {
            QTcpServer probe; // a port nobody listens on once the probe is gone
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            freePort = probe.serverPort();
        }
        for (QString* s : {&path, &named}) {
            s->replace("@port", QString::number(server_.port()));
            s->replace("@free", QString::number(freePort));
            s->replace("@file", file_);
        }
        Folder f;
        f.set("username", user);
        f.set("path", path);
        // A wrong password, short or a common word, makes the same message as a long one.
        QStringList passwords{password};
        if (password != server_.password()) passwords << "a" << "e" << "database" << "connect";
        QString first;
        for (const QString& typed : passwords) {
            f.set("password", typed);
            Tdbs dbs(f.dir.path());
            try {
                dbs.DataModuleCreate();
                QFAIL("connected");
            } catch (const VekError& e) {
                QVERIFY2(e.message().contains(named), qPrintable(e.message()));
                QVERIFY2(!e.message().contains(password), qPrintable(e.message()));
                QVERIFY2(!e.message().contains(server_.password()), qPrintable(e.message()));
                QVERIFY2(!e.message().contains("**"), qPrintable(e.message()));
                if (first.isEmpty()) first = e.message();
                QCOMPARE(e.message(), first);
            }
            QVERIFY(!dbs.connected());
            QVERIFY_THROWS_EXCEPTION(VekError, dbs.genquerycom.read());
        }
    }

    // The server killed under a running data module, and another one started meanwhile: the first
    // statement meets the loss (DbLinkError naming the database), later ones fail at once without
    // the network, and the watch never blocks. With the server back on its port, both attach again
    // by themselves: Back once, the late start's steps run, statements work again.
    void serverRestartIsTakenUp() {
        Folder f;
        f.set("password", server_.password());
        f.set("path", server_.path(file_));
        Tdbs dbs(f.dir.path());
        dbs.DataModuleCreate();
        std::int64_t now = 0;
        QCOMPARE(dbs.watch_link(now).state, Tdbs::LinkState::Up);
        QVERIFY(dbs.genquerycom.poll().has_value());
        server_.stop();

        try {
            dbs.genquerycom.poll();
            QFAIL("poll without a server");
        } catch (const DbLinkError& e) {
            QVERIFY2(e.message().contains(server_.path(file_)), qPrintable(e.message()));
            QVERIFY2(!e.message().contains(server_.password()), qPrintable(e.message()));
        }
        QVERIFY(dbs.link_down() && !dbs.connected());
        QElapsedTimer t;
        t.start();
        QVERIFY_THROWS_EXCEPTION(DbLinkError, dbs.genquery.exec("select 1 from rdb$database"));
        QVERIFY_THROWS_EXCEPTION(DbLinkError, dbs.queue.append_call(1, 0, 0));
        QVERIFY_THROWS_EXCEPTION(DbLinkError, dbs.genquerycom.write("auto started"));
        QVERIFY(dbs.positions.isOpen()); // the desks stay in memory

        // Started while the server is down: no database, no positions.
        Folder g;
        g.set("password", server_.password());
        g.set("path", server_.path(file_));
        Tdbs late(g.dir.path());
        QVERIFY_THROWS_EXCEPTION(VekError, late.DataModuleCreate());
        QVERIFY(!late.positions.isOpen() && late.link_down());

        for (int i = 0; i < 8; ++i, now += 1000) {
            t.restart();
            const Tdbs::LinkState a = dbs.watch_link(now);
            const Tdbs::LinkState b = late.watch_link(now);
            QVERIFY2(t.elapsed() < 500, qPrintable(QString::number(t.elapsed())));
            QCOMPARE(a.state, Tdbs::LinkState::Down);
            QCOMPARE(b.state, Tdbs::LinkState::Down);
            QVERIFY2(a.reason.contains("is lost") && a.reason.contains(server_.path(file_)), qPrintable(a.reason));
            QVERIFY2(b.reason.contains(server_.path(file_)), qPrintable(b.reason));
            QTest::qWait(150);
        }

        try {
            server_.start();
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        Tdbs::LinkState a, b;
        QVERIFY(QTest::qWaitFor(
            [&] {
                now += 100;
                if (a.state != Tdbs::LinkState::Back) a = dbs.watch_link(now);
                if (b.state != Tdbs::LinkState::Back) b = late.watch_link(now);
                return a.state == Tdbs::LinkState::Back && b.state == Tdbs::LinkState::Back;
            },
            30000));
        QVERIFY(a.reason.isEmpty() && !a.opened);
        QVERIFY2(b.reason.isEmpty(), qPrintable(b.reason));
        QVERIFY(b.opened && late.positions.isOpen());
        QCOMPARE(dbs.watch_link(now).state, Tdbs::LinkState::Up);
        QCOMPARE(late.watch_link(now).state, Tdbs::LinkState::Up);
        QVERIFY(dbs.connected() && !dbs.link_down());
        dbs.genquerycom.write("auto stopped*");
        QCOMPARE(late.genquerycom.poll().value(), "auto stopped*");
        const int queued = count(late.genquery, "queue");
        dbs.queue.append_call(3, 0, 0);
        QCOMPARE(count(late.genquery, "queue"), queued + 1);
        dbs.genquery.exec("delete from \"queue\"");
    }

    // A server that takes the connection and never answers: the attempt is given up after its bound
    // and a new one is made, so a start-up that hung once does not keep the link down for good.
    void hangingAttemptIsGivenUp() {
        quint16 port = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            port = probe.serverPort();
        }
        Folder f;
        f.set("password", "x");
        f.set("path", QStringLiteral("127.0.0.1/%1:/nowhere/main.fdb").arg(port));
        Tdbs dbs(f.dir.path());
        QVERIFY_THROWS_EXCEPTION(VekError, dbs.DataModuleCreate()); // refused: nothing listens yet
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, port));
        int accepted = 0;
        std::vector<QTcpSocket*> held;
        connect(&silent, &QTcpServer::newConnection, [&] {
            while (QTcpSocket* c = silent.nextPendingConnection()) {
                ++accepted;
                held.push_back(c);
            }
        });
        std::int64_t now = 0;
        QCOMPARE(dbs.watch_link(now).state, Tdbs::LinkState::Down);
        QTRY_COMPARE_WITH_TIMEOUT(accepted, 1, 20000);
        for (int i = 0; i < 9; ++i) QCOMPARE(dbs.watch_link(now += 1000).state, Tdbs::LinkState::Down);
        QTest::qWait(200);
        QCOMPARE(accepted, 1); // one attempt at a time while it is within its bound
        QCOMPARE(dbs.watch_link(now += 1000).state, Tdbs::LinkState::Down); // given up
        QCOMPARE(dbs.watch_link(now += 1000).state, Tdbs::LinkState::Down); // a new attempt
        QTRY_COMPARE_WITH_TIMEOUT(accepted, 2, 20000);
        silent.close();
        for (QTcpSocket* c : held) c->abort(); // the hung attempts end and close what they hold
    }

    // Last: the server goes away under an open connection.
    void serverEndsWhileConnected() {
        Database session;
        session.connect(QString(), "SYSDBA", server_.password(), server_.path(file_));
        QVERIFY(session.genquerycom.read().has_value());
        QVERIFY(session.genquerycom.poll().has_value());
        server_.stop();
        for (int i = 0; i < 4; ++i) {
            try {
                if (i % 2)
                    session.genquerycom.poll();
                else
                    session.genquerycom.read();
                QFAIL("read without a server");
            } catch (const VekError& e) {
                QVERIFY(!e.message().isEmpty());
                QVERIFY2(!e.message().contains(server_.password()), qPrintable(e.message()));
            }
        }
        QVERIFY_THROWS_EXCEPTION(VekError, session.genquery.exec("select 1 from rdb$database"));
    }
};

QTEST_GUILESS_MAIN(TestDbsServer)
#include "test_dbs_server.moc"
