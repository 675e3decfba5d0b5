// Queue engine figures on a real embedded database with forced writes:
//  1. desk lines per second from TCP clients through from_tcp and the desk state machine into the
//     database, beside the limit set by the database's own commit time and the ratio of the two;
//  2. the time from a desk becoming free to its clip being in the signal files (the screen tick's
//     one-second wait left out), and from the selection pass alone to the written files.
// Usage: bench_engine [desks=50] [rounds=10]
#include "engine_fixture.h"
#include "forwarding_data.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// Counts the statements the engine runs, split into writes (each an auto-committed change) and reads.
class CountingData : public ForwardingData {
public:
    explicit CountingData(EngineData& inner) : ForwardingData(inner) {}
    long long writes = 0, reads = 0;

protected:
    void before(const char* call) override { (is_read(call) ? reads : writes)++; }
};

void send_all(quint16 port, const QByteArray& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        ::close(fd);
        return;
    }
    qsizetype off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + off, size_t(bytes.size() - off), 0);
        if (n <= 0) break;
        off += n;
    }
    ::shutdown(fd, SHUT_WR);
    char buf[16];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t k = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[k];
}

QList<DeskSpec> desks(int n) {
    QList<DeskSpec> out;
    for (int i = 0; i < n; ++i)
        out << DeskSpec(
            QStringLiteral("Desk %1").arg(i + 1), 1, {}, 0, 1,
            {QStringLiteral("d%1.mp4").arg(i + 1), {}, QStringLiteral("/clips/d%1.mp4").arg(i + 1)});
    return out;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int nDesks = argc > 1 ? std::max(1, atoi(argv[1])) : 50;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 10;

    // ---- 1: throughput, on the event-loop clock
    double eventsPerSec = 0, limit = 0, commitsPerSec = 0, writesPerEvent = 0, readsPerEvent = 0;
    {
        EngineFixture f;
        QString err;
        if (!f.open(&err)) {
            std::fprintf(stderr, "bench_engine: %s\n", qPrintable(err));
            return 1;
        }
        QProcess stat;
        stat.start(QStringLiteral("fbstat"), {QStringLiteral("-h"), f.cur + QStringLiteral("dbs/main.fdb")});
        if (stat.waitForFinished(10000)) {
            for (const QByteArray& l : stat.readAllStandardOutput().split('\n'))
                if (l.contains("Attributes")) std::printf("database %s\n", l.simplified().constData());
        }
        f.add_positions(desks(nDesks));

        // The database's own commit time: one auto-committed insert per round trip, measured before and
        // after the run (the disk is shared), the mean taken.
        auto commit_rate = [&f] {
            const int probes = 200;
            QElapsedTimer pt;
            pt.start();
            for (int k = 0; k < probes; ++k)
                f.dbs->genquery.exec(QStringLiteral("INSERT INTO \"stats\" (\"aa\",\"created\",\"position\","
                                                    "\"action\") VALUES (NULL,'now',NULL,5)"));
            return probes * 1e9 / double(std::max<qint64>(1, pt.nsecsElapsed()));
        };
        const double before = commit_rate();
        QElapsedTimer t;

        SystemClock clock;
        CountingData counting(*f.data);
        QueueEngine engine(counting, f.cur, clock);
        engine.settings.logs_state = false;
        engine.settings.numofcustomers = 3;
        engine.create_cashiers(f.data->positions());
        engine.TCPServer().start(0, nDesks + 2);
        // Each client sends far more than a desk can: the flood bound is off for this measure.
        engine.TCPServer().setLineRate(1, 0);
        std::atomic<long long> handled{0};
        engine.TCPServer().onLine = [&](const QString& l) {
            engine.from_tcp(l);
            ++handled;
        };
        const int clients = std::min(10, nDesks);
        std::vector<QByteArray> payload(clients);
        // Per round each client's desks call, then their customers arrive, which announces the next call.
        for (int r = 0; r < rounds; ++r)
            for (const char* cmd : {"|o*\r\n", "|i*\r\n"})
                for (int d = 0; d < nDesks; ++d)
                    payload[d % clients] += QStringLiteral("Desk %1").arg(d + 1).toUtf8() + cmd;
        const long long total = 2LL * rounds * nDesks;
        counting.writes = counting.reads = 0;
        t.start();
        std::vector<std::thread> threads;
        const quint16 port = engine.TCPServer().port();
        for (int c = 0; c < clients; ++c) threads.emplace_back(send_all, port, payload[c]);
        while (handled < total && t.elapsed() < 600000) app.processEvents(QEventLoop::AllEvents, 50);
        const double secs = double(t.elapsed()) / 1000.0;
        engine.TCPServer().stop();
        for (auto& th : threads) th.join();
        const double after = commit_rate();
        commitsPerSec = (before + after) / 2;
        eventsPerSec = double(handled) / secs;
        writesPerEvent = double(counting.writes) / double(std::max<long long>(1, handled));
        readsPerEvent = double(counting.reads) / double(std::max<long long>(1, handled));
        limit = commitsPerSec / writesPerEvent;
        std::printf("desks %d, clients %d, desk lines %lld in %.2f s\n", nDesks, clients, (long long)handled,
                    secs);
        std::printf("desk events per second:           %.1f\n", eventsPerSec);
        std::printf("database commits per second:      %.1f (one auto-committed insert per round trip; "
                    "%.1f before, %.1f after)\n",
                    commitsPerSec, before, after);
        std::printf("statements per event:             %.2f writes, %.2f reads\n", writesPerEvent,
                    readsPerEvent);
        std::printf("limit set by the commits:         %.1f events per second\n", limit);
        std::printf("ratio events / limit:             %.2f\n", eventsPerSec / limit);
    }

    // ---- 2: latency from a free desk to the written files, on a manual clock (the tick is not waited for)
    {
        EngineFixture f;
        QString err;
        if (!f.open(&err)) {
            std::fprintf(stderr, "bench_engine: %s\n", qPrintable(err));
            return 1;
        }
        f.add_positions(desks(nDesks));
        QueueEngine& e = *f.engine;
        e.settings.logs_state = false;
        e.settings.numofcustomers = 1;
        f.build();
        std::vector<double> fromFree, fromPass;
        const int samples = std::max(200, nDesks * 4);
        for (int k = 0; k < samples; ++k) {
            const int d = k % nDesks;
            const QString title = e.led.captions[d];
            f.take_all();
            QElapsedTimer t;
            t.start();
            e.from_tcp(title + QStringLiteral("|o*"));
            const qint64 free = t.nsecsElapsed();
            e.final_to_screen();
            const qint64 done = t.nsecsElapsed();
            if (!QFile::exists(e.signal_path(1))) {
                std::fprintf(stderr, "bench_engine: no announcement at sample %d\n", k);
                return 1;
            }
            fromFree.push_back(double(done) / 1e6);
            fromPass.push_back(double(done - free) / 1e6);
            e.from_tcp(title + QStringLiteral("|i*"));
            f.clock.advance(1000); // the desk's delay runs out
        }
        std::printf("free desk to signal files, ms:    median %.2f, p99 %.2f (%d samples)\n",
                    percentile(fromFree, 0.5), percentile(fromFree, 0.99), samples);
        std::printf("selection pass to signal files, ms: median %.2f, p99 %.2f\n", percentile(fromPass, 0.5),
                    percentile(fromPass, 0.99));
    }
    return 0;
}
