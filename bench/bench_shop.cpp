// The whole hub at rush hour: Tillmaster as a real process with its desks on line clients, some of
// them with I/O-module stand-ins that send their call traps, and stand-in screens that take the
// signal files at the players' pace, under a steady stream of desk events. In a network of its own,
// so that the line port 888 and the trap port 162 are the defaults and meet nobody else.
// Prints Tillmaster's CPU in the first and the last fifth of the run and their ratio (target
// <= 1.2), the share of clips written for a desk that was not calling (target 0), the latency from a
// call to its clip in a signal file, and the stats rows written against the events sent (target
// equal).
// Usage: bench_shop [--seconds S] [--desks N] [--modules M] [--rate EVENTS_PER_S]
//        (defaults 60, 50, 20, 16; the full run is --seconds 600)
#include "createdb.h"
#include "dbs.h"
#include "private_network.h"
#include "iomodule_standin.h"
#include "vektools.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QDateTime>
#include <QTime>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool wait_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// utime + stime of a process, in seconds.
double cpu_seconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = f.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

QString load_average() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(QLatin1Char(' '), 0, 2)
                                       : QStringLiteral("?");
}

struct Desk {
    QString title;
    IoModuleStandIn* module = nullptr;
    QTcpSocket* line = nullptr;
    bool calling = false;
    qint64 next = 0;       // ms of the run at which its next event is due
    qint64 called = -1;    // when the current call was sent
    qint64 answered = -1;  // when the last arrival was sent
    bool announced = true; // the current call has reached screen 1
    bool shown = true;     // the current call is shown in condition.tmp
    qint64 seen_answered = -1; // when condition.tmp first showed the last arrival (-1: not yet)
    QStringList sent;          // BENCH_SHOP_DEBUG: the events sent, "ms:kind"
    int expectedRows = 0;
};

} // namespace

int main(int argc, char** argv) {
    const QString netError = enter_private_network();
    QCoreApplication app(argc, argv);
    int seconds = 60, desksN = 50, modulesN = 20;
    double rate = 16;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(5, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--desks")) desksN = std::clamp(std::atoi(argv[i + 1]), 2, 200);
        if (!std::strcmp(argv[i], "--modules")) modulesN = std::max(0, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--rate")) rate = std::max(0.5, std::atof(argv[i + 1]));
    }
    modulesN = std::min(modulesN, desksN);
    if (!netError.isEmpty()) {
        std::printf("bench_shop: skipped, no network of its own (%s): the default ports would meet others\n",
                    qPrintable(netError));
        return 77;
    }
    const QString bin = qEnvironmentVariable("VEK_BIN_DIR", QStringLiteral(VEK_BIN));
    QTemporaryDir dir;
    const QString cur = dir.path() + QStringLiteral("/");
    if (!QFile::copy(bin + QStringLiteral("/tillmaster"), cur + QStringLiteral("tillmaster")) ||
        !create_database_if_missing(cur + QStringLiteral("dbs/main.fdb"))) {
        std::fprintf(stderr, "bench_shop: cannot set up the program folder\n");
        return 1;
    }
    // The watchers and players Tillmaster starts by bare name: stand-ins that end at once (the
    // screens are this program's).
    for (const char* name : {"lookwell", "reelmont"}) {
        QFile f(cur + QLatin1String(name));
        f.open(QIODevice::WriteOnly);
        f.write("#!/bin/sh\nexit 0\n");
        f.close();
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
    }
    QDir(cur).mkpath(QStringLiteral("camsettings"));
    QDir(cur).mkpath(QStringLiteral("run"));

    std::vector<std::unique_ptr<IoModuleStandIn>> modules;
    std::vector<Desk> desks(static_cast<size_t>(desksN));
    {
        Database d;
        d.connect(QString(), QStringLiteral("SYSDBA"), QString(), cur + QStringLiteral("dbs/main.fdb"));
        for (int k = 0; k < desksN; ++k) {
            Desk& desk = desks[size_t(k)];
            desk.title = QStringLiteral("Desk %1").arg(k + 1, 2, 10, QLatin1Char('0'));
            QVariant controls;
            if (k < modulesN) {
                modules.push_back(std::make_unique<IoModuleStandIn>());
                const std::string host = "127.0.0." + std::to_string(10 + k);
                if (!modules.back()->start(host, 0)) {
                    std::fprintf(stderr, "bench_shop: module stand-in on %s did not start\n", host.c_str());
                    return 1;
                }
                IoModuleStandIn::TrapSettings traps;
                modules.back()->set_traps(traps);
                desk.module = modules.back().get();
                controls = modules.back()->address();
            }
            d.genquery.exec(QStringLiteral("insert into \"positions\" (\"title\",\"active\",\"controls\",\"camera\","
                                           "\"delay\",\"video1\") values (:t,1,:c,0,1,:v)"),
                            {desk.title, controls, QStringLiteral("k%1.mp4").arg(k + 1, 2, 10, QLatin1Char('0'))});
        }
    }
    const QString ini = cur + QStringLiteral("settings.ini");
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"serverport", "888"}, {"auto_start", "1"}, {"auto_mode", "-1"}, {"entrancedelay", "0"},
             {"minimumvisit", "0"}})
        ini_write(ini, QStringLiteral("General"), QString::fromLatin1(key), QString::fromLatin1(value));
    ini_write(ini, QStringLiteral("Viewer"), QStringLiteral("number_of_displays"), QStringLiteral("5"));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("VEK_RUNTIME_DIR"), cur + QStringLiteral("run"));
    env.insert(QStringLiteral("APPDATA"), cur + QStringLiteral("appdata"));
    QProcess till;
    till.setProcessEnvironment(env);
    till.setWorkingDirectory(cur);
    till.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    till.setStandardOutputFile(QProcess::nullDevice());
    till.start(cur + QStringLiteral("tillmaster"), {});
    if (!till.waitForStarted()) {
        std::fprintf(stderr, "bench_shop: Tillmaster did not start\n");
        return 1;
    }
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "bench_shop: %s\n", what);
        till.kill();
        till.waitForFinished(5000);
        return 1;
    };

    // The line clients: a controller for every desk, a camera watcher too for those without a module.
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    auto connect_client = [&](const QString& first) {
        auto s = std::make_unique<QTcpSocket>();
        bool ok = false;
        for (int attempt = 0; attempt < 600 && !ok; ++attempt) {
            s->abort();
            s->connectToHost(QHostAddress::LocalHost, 888);
            ok = s->waitForConnected(200);
            if (!ok) QThread::msleep(100);
        }
        if (!ok) return (QTcpSocket*)nullptr;
        s->write(first.toUtf8() + "\r\n");
        s->flush();
        clients.push_back(std::move(s));
        return clients.back().get();
    };
    for (Desk& desk : desks) {
        desk.line = connect_client(desk.title + QStringLiteral("|1*"));
        if (!desk.line) return fail("the line server did not take a client");
        if (!desk.module && !connect_client(desk.title + QStringLiteral("|i"))) return fail("no camera client");
    }
    // Settled: the service has taken the on lines.
    wait_until([] { return false; }, 3000);
    for (auto& c : clients)
        if (c->state() != QAbstractSocket::ConnectedState) return fail("a line client was closed");

    auto count_rows = [&]() -> long long {
        try {
            Database d;
            d.connect(QString(), QStringLiteral("SYSDBA"), QString(), cur + QStringLiteral("dbs/main.fdb"));
            return d.genquery.exec(QStringLiteral("select count(*) from \"stats\" where \"action\" in (0,1,2)"))
                .rows[0][0]
                .toLongLong();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_shop: stats count: %s\n", e.what());
            return -1;
        }
    };
    const long long rowsBefore = count_rows();

    QElapsedTimer run;
    run.start();
    if (qEnvironmentVariableIsSet("BENCH_SHOP_DEBUG"))
        std::fprintf(stderr, "run starts at %s\n", qPrintable(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz"))));
    const qint64 total = qint64(seconds) * 1000;
    // A desk's cycle: busy for 2 to 7 s, then it calls; its customer arrives 0.5 to 3 s later. The
    // means (4.5 s and 1.75 s) give 2 events per 6.25 s a desk; scaled to the rate asked for.
    const double scale = (2.0 * desksN / rate) / 6.25;
    QRandomGenerator rng(31);
    auto uniform = [&](double lo, double hi) { return qint64(1000.0 * scale * (lo + (hi - lo) * rng.generateDouble())); };
    for (Desk& desk : desks) desk.next = uniform(0, 7);

    quint64 events = 0, lineEvents = 0, trapEvents = 0;
    std::vector<double> latency;
    int lateCalls = 0;      // calls answered before their clip reached screen 1
    int clips = 0, stale = 0; // desk clips written to screen 1; of them for a desk not calling
    int staleOwn = 0;         // of them after condition.tmp had shown the desk's arrival
    const qint64 grace = 1500; // a write this soon after the arrival was sent may not have seen it yet
    std::vector<double> lag;   // a call sent to its desk shown calling in condition.tmp

    auto desk_of = [&](const QString& clip) -> Desk* {
        const int at = clip.lastIndexOf(QLatin1String("video/k"));
        if (at < 0) return nullptr;
        const int k = clip.mid(at + 7, 2).toInt() - 1;
        return k >= 0 && k < desksN ? &desks[size_t(k)] : nullptr;
    };

    // Writes: each new signal file of screen 1, looked at every 10 ms.
    const QByteArray signal1 = QFile::encodeName(cur + QStringLiteral("camsettings/signal1.tmp"));
    ino_t inode = 0;
    QTimer watch;
    watch.setInterval(10);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        struct stat st {};
        if (::stat(signal1.constData(), &st) != 0) {
            inode = 0;
            return;
        }
        if (st.st_ino == inode) return;
        QFile f(QString::fromLocal8Bit(signal1));
        if (!f.open(QIODevice::ReadOnly)) return;
        const QString clip = QString::fromLocal8Bit(f.readAll()).trimmed();
        if (clip.isEmpty()) return;
        inode = st.st_ino;
        Desk* desk = desk_of(clip);
        if (!desk) return; // the waiting or closed video
        const qint64 now = run.elapsed();
        ++clips;
        const bool calling = desk->calling || (desk->answered >= 0 && now - desk->answered < grace);
        // Tillmaster had shown the desk answered before it wrote its clip: stale by its own view,
        // however far behind the events it runs.
        if (!desk->calling && desk->seen_answered >= 0 && desk->seen_answered < now) ++staleOwn;
        if (!calling) {
            ++stale;
            if (qEnvironmentVariableIsSet("BENCH_SHOP_DEBUG"))
                std::fprintf(stderr, "stale: %s answered %lld ms ago, called %lld ms ago\n", qPrintable(desk->title),
                             static_cast<long long>(now - desk->answered), static_cast<long long>(now - desk->called));
        }
        if (desk->calling && !desk->announced) {
            desk->announced = true;
            latency.push_back(double(now - desk->called));
        }
    });
    // How far behind the desk events Tillmaster is: condition.tmp, rewritten every second, looked
    // at every 50 ms.
    const QString condition = cur + QStringLiteral("camsettings/condition.tmp");
    QTimer states;
    states.setInterval(50);
    QObject::connect(&states, &QTimer::timeout, [&] {
        QFile f(condition);
        if (!f.open(QIODevice::ReadOnly)) return;
        const QList<QByteArray> lines = f.readAll().split('\n');
        const qint64 now = run.elapsed();
        for (int k = 0; k < desksN && k < lines.size(); ++k) {
            Desk& desk = desks[size_t(k)];
            const bool one = lines[k].trimmed().endsWith("|1");
            if (desk.calling && !desk.shown && one) {
                desk.shown = true;
                lag.push_back(double(now - desk.called));
            }
            // Shown answered only after its call was shown: Tillmaster has taken both.
            if (!desk.calling && desk.shown && desk.answered >= 0 && desk.seen_answered < 0 && !one)
                desk.seen_answered = now;
        }
    });
    // The screens: each player takes its file every 3 s, at its own phase.
    std::vector<std::unique_ptr<QTimer>> screens;
    for (int n = 1; n <= 5; ++n) {
        auto t = std::make_unique<QTimer>();
        t->setInterval(3000);
        const QString path = cur + QStringLiteral("camsettings/signal%1.tmp").arg(n);
        QObject::connect(t.get(), &QTimer::timeout, [path] { QFile::remove(path); });
        QTimer* raw = t.get();
        QTimer::singleShot(600 * (n - 1), raw, [raw] { raw->start(); });
        screens.push_back(std::move(t));
    }
    // The desk events, as they fall due.
    QTimer events_timer;
    events_timer.setInterval(5);
    QObject::connect(&events_timer, &QTimer::timeout, [&] {
        const qint64 now = run.elapsed();
        if (now >= total) return;
        for (Desk& desk : desks) {
            if (desk.next > now) continue;
            if (!desk.calling) {
                // Half the calls of a desk with a module are its call button: a trap.
                if (desk.module && rng.bounded(2) == 0) {
                    desk.module->send_call_trap();
                    ++trapEvents;
                    desk.sent << QStringLiteral("%1:trap").arg(now);
                } else {
                    desk.line->write(desk.title.toUtf8() + "|o*\r\n");
                    ++lineEvents;
                    desk.sent << QStringLiteral("%1:o*").arg(now);
                }
                desk.calling = true;
                desk.called = now;
                desk.announced = false;
                desk.shown = false;
                desk.next = now + uniform(0.5, 3.0);
            } else {
                desk.line->write(desk.title.toUtf8() + "|i*\r\n");
                ++lineEvents;
                desk.sent << QStringLiteral("%1:i*").arg(now);
                if (!desk.announced) ++lateCalls;
                desk.calling = false;
                desk.answered = now;
                desk.seen_answered = -1;
                desk.next = now + uniform(2.0, 7.0);
            }
            ++events;
        }
    });
    watch.start();
    states.start();
    events_timer.start();

    const qint64 pid = till.processId();
    double cpu[4] = {0, 0, 0, 0};
    qint64 at[4] = {0, 0, 0, 0};
    const qint64 marks[4] = {0, total / 5, total - total / 5, total};
    for (int m = 0; m < 4; ++m) {
        wait_until([&] { return run.elapsed() >= marks[m] || till.state() != QProcess::Running; }, int(total) + 60000);
        cpu[m] = cpu_seconds(pid);
        at[m] = run.elapsed();
    }
    events_timer.stop();
    if (till.state() != QProcess::Running) return fail("Tillmaster ended during the run");
    // The last lines and traps are carried out.
    wait_until([] { return false; }, 3000);
    watch.stop();
    const long long rowsAfter = count_rows();
    if (qEnvironmentVariableIsSet("BENCH_SHOP_DEBUG")) {
        // Each desk whose rows differ from its events: both lists.
        try {
            Database d;
            d.connect(QString(), QStringLiteral("SYSDBA"), QString(), cur + QStringLiteral("dbs/main.fdb"));
            std::map<QString, QStringList> rows;
            for (const QVariantList& r :
                 d.genquery
                     .exec(QStringLiteral("select p.\"title\", s.\"action\", s.\"created\" from \"stats\" s join "
                                          "\"positions\" p on p.\"aa\"=s.\"position\" where s.\"action\" in (0,1,2) "
                                          "order by s.\"aa\""))
                     .rows)
                rows[r[0].toString()] << r[1].toString() + QLatin1Char('@') + r[2].toDateTime().toString(QStringLiteral("HH:mm:ss.zzz"));
            for (const Desk& desk : desks) {
                const QStringList& got = rows[desk.title];
                if (got.size() == desk.sent.size()) continue;
                std::fprintf(stderr, "%s: %lld events, %lld rows\n  sent %s\n  rows %s\n", qPrintable(desk.title),
                             static_cast<long long>(desk.sent.size()), static_cast<long long>(got.size()),
                             qPrintable(desk.sent.join(' ')), qPrintable(got.join(' ')));
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_shop: rows per desk: %s\n", e.what());
        }
    }

    ::kill(pid_t(pid), SIGTERM);
    if (!till.waitForFinished(30000)) {
        till.kill();
        till.waitForFinished(5000);
    }
    clients.clear();
    modules.clear();

    const double first = 100.0 * (cpu[1] - cpu[0]) / (double(at[1] - at[0]) / 1000.0);
    const double last = 100.0 * (cpu[3] - cpu[2]) / (double(at[3] - at[2]) / 1000.0);
    std::printf("bench_shop: %d desks (%d with module stand-ins), %zu line clients, 5 screens taking every 3 s; "
                "%d s at %.1f events/s (%llu lines, %llu traps); load average at the end %s\n",
                desksN, modulesN, size_t(desksN + (desksN - modulesN)), seconds, double(events) / seconds,
                static_cast<unsigned long long>(lineEvents), static_cast<unsigned long long>(trapEvents),
                qPrintable(load_average()));
    std::printf("Tillmaster CPU: first fifth %.1f %%, last fifth %.1f %%, ratio %.2f (target <= 1.2)\n", first, last,
                first > 0 ? last / first : 0.0);
    std::printf("clips written to screen 1 for a desk not calling (its arrival sent over %lld ms before): %d of %d "
                "(%.1f %%, target 0)\n",
                static_cast<long long>(grace), stale, clips, clips ? 100.0 * stale / clips : 0.0);
    std::printf("  of them written after condition.tmp had shown the desk's arrival: %d (%.1f %%, target 0)\n",
                staleOwn, clips ? 100.0 * staleOwn / clips : 0.0);
    std::printf("CALL to signal file: p50 %.0f ms, p99 %.0f ms (%zu calls announced while calling, %d answered "
                "before their clip was written)\n",
                percentile(latency, 0.5), percentile(latency, 0.99), latency.size(), lateCalls);
    std::printf("a call to its desk shown calling in condition.tmp (rewritten every second): p50 %.0f ms, p99 %.0f "
                "ms\n",
                percentile(lag, 0.5), percentile(lag, 0.99));
    std::printf("stats rows: %lld for %llu events sent (target equal)\n", rowsAfter - rowsBefore,
                static_cast<unsigned long long>(events));
    return 0;
}
