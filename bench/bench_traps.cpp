// Trap receiver under a flood: a sender thread sends real v1 trap datagrams (the right community for
// a desk's module, another community, and the right community for an agent that is no desk's) to
// 127.0.0.1 as fast as it can. The receiver as Tillmaster drives it (traps for no desk dropped as
// read, every kept trap handed to its handler as it arrives) and a bare QUdpSocket read loop take
// turns in short rounds, each for the same time and with the same flood. Their ratio is taken per
// CPU second of the reading thread, so that the share of a busy machine each phase happened to get
// does not count; the plain ratio is printed beside it. Meanwhile a 100 ms Timer on the event-loop
// clock measures how late it fires. An expected firing that never came counts as late until the next one
// (or the end of the run), so a starved loop cannot read as on time.
// Usage: bench_traps [--seconds S]   (default 5)
#include "clock.h"
#include "iomodule_standin.h"
#include "trap_receiver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUdpSocket>
#include <algorithm>
#include <functional>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// CPU time of the calling thread, in seconds.
double thread_cpu() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Flood {
    std::atomic<bool> stop{false};
    std::atomic<quint64> sent{0};
    std::thread thread;

    void start(quint16 port, const std::vector<std::string>& datagrams) {
        stop = false;
        sent = 0;
        thread = std::thread([this, port, datagrams] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size_t k = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const std::string& d = datagrams[k++ % datagrams.size()];
                if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0)
                    sent.fetch_add(1, std::memory_order_relaxed);
            }
            ::close(fd);
        });
    }
    void end() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

struct Lateness {
    std::vector<double> late;
    QElapsedTimer clock;
    qint64 last = 0;
    int fired_count = 0;
    int expected = 0;
    // A gap of g ms holds floor(g / 100) expected firings: the first is late by g - 100, each one
    // missed by the time until this firing came.
    void gap(double g, bool firing) {
        for (int slot = 1; slot * 100.0 <= g; ++slot) late.push_back(std::max(0.0, g - 100.0 * slot));
        if (firing && g < 100.0) late.push_back(0.0);
    }
    void fired() {
        const qint64 now = clock.nsecsElapsed();
        gap(double(now - last) / 1e6, true);
        last = now;
        ++fired_count;
    }
    void end(int ms) {
        expected = ms / 100;
        gap(double(clock.nsecsElapsed() - last) / 1e6, false);
    }
    double percentile(double p) const {
        if (late.empty()) return 0;
        std::vector<double> v = late;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
    }
};

// Runs the event loop for ms with a 100 ms Timer measuring its lateness.
Lateness run_loop(int ms) {
    Lateness l;
    l.clock.start();
    Timer t;
    t.setInterval(100);
    t.onTimer = [&](Timer&) { l.fired(); };
    t.setEnabled(true);
    QTimer::singleShot(ms, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    t.setEnabled(false);
    l.end(ms);
    return l;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int seconds = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::max(1, std::atoi(argv[i + 1]));
    const int ms = seconds * 1000;

    const std::vector<std::string> datagrams{
        IoModuleStandIn::build_trap("public", "127.0.0.5", "1.3.6.1.4.1.17095.3.2.0", 0),
        IoModuleStandIn::build_trap("private", "127.0.0.5", "1.3.6.1.4.1.17095.3.2.0", 0),
        IoModuleStandIn::build_trap("public", "127.0.0.50", "1.3.6.1.4.1.17095.3.3.0", 1),
        IoModuleStandIn::build_trap("other", "127.0.0.50", "1.3.6.1.4.1.17095.3.3.0", 1),
        IoModuleStandIn::build_trap("public", "127.0.0.9", "1.3.6.1.4.1.17095.3.2.0", 1),
        IoModuleStandIn::build_trap("public", "127.0.0.99", "1.3.6.1.4.1.17095.3.3.0", 1)};
    for (const std::string& d : datagrams)
        if (d.empty()) {
            std::fprintf(stderr, "bench_traps: cannot build the trap datagrams\n");
            return 1;
        }

    // The receiver.
    TrapReceiver receiver;
    QUdpSocket probe;
    probe.bind(QHostAddress::Any, 0);
    const quint16 port = probe.localPort();
    probe.close();
    receiver.bind(port);
    receiver.inbox.community = "public";
    // As the service drives it: the desks' modules are 127.0.0.5 and 127.0.0.50; each kept trap is
    // handed over as it arrives (the handler here only counts: the desk work is the engine's).
    receiver.inbox.wanted = [](const QString& agent) {
        return agent == QLatin1String("127.0.0.5") || agent == QLatin1String("127.0.0.50");
    };
    quint64 taken = 0;
    receiver.onTrap = [&](const Trap&) { ++taken; };

    // The bare read loop.
    QUdpSocket bare;
    bare.bind(QHostAddress::Any, 0);
    quint64 bareRead = 0;
    // Batches as the receiver reads them, so that this loop too lets the timers run.
    std::function<void()> readBare = [&] {
        char buf[2048];
        for (int n = 0; n < 64 && bare.hasPendingDatagrams(); ++n)
            if (bare.readDatagram(buf, sizeof buf) >= 0) ++bareRead;
    };
    QObject::connect(&bare, &QUdpSocket::readyRead, readBare);

    // The two take turns in rounds of one second (half a second in a run of one), the first of each
    // pair alternating, so that both meet the same machine: a load that comes and goes falls on
    // both alike. The ratio is the median of the rounds' ratios; a datagram still in a socket's
    // buffer at the end of its phase is not counted.
    const int roundMs = ms >= 2000 ? 1000 : 500;
    const int rounds = std::max(1, ms / roundMs);
    Flood flood;
    Lateness lr, lb;
    quint64 sentR = 0, sentB = 0, readR = 0, readB = 0;
    double cpuR = 0, cpuB = 0; // the reading thread's CPU time in each
    std::vector<double> ratios;
    auto phase = [&](bool recv) {
        const quint64 before = recv ? receiver.inbox.counts().received : bareRead;
        flood.start(recv ? port : bare.localPort(), datagrams);
        const double cpu0 = thread_cpu();
        Lateness l = run_loop(roundMs);
        flood.end();
        (recv ? sentR : sentB) += flood.sent;
        Lateness& all = recv ? lr : lb;
        all.late.insert(all.late.end(), l.late.begin(), l.late.end());
        all.fired_count += l.fired_count;
        all.expected += l.expected;
        // What the flood left in the buffer is read before the next phase, uncounted.
        QCoreApplication::processEvents();
        (recv ? cpuR : cpuB) += thread_cpu() - cpu0;
        const quint64 got = (recv ? receiver.inbox.counts().received : bareRead) - before;
        (recv ? readR : readB) += got;
        return double(got);
    };
    for (int r = 0; r < rounds; ++r) {
        double rr = 0, bb = 0;
        if (r % 2 == 0) {
            rr = phase(true);
            bb = phase(false);
        } else {
            bb = phase(false);
            rr = phase(true);
        }
        if (bb > 0) ratios.push_back(rr / bb);
    }
    const TrapInbox::Counts c = receiver.inbox.counts();
    receiver.close();
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];

    const double s = double(rounds) * roundMs / 1000.0;
    const double recvRate = double(readR) / s;
    const double bareRate = double(readB) / s;
    std::printf("receiver: %.0f datagrams/s read (%.0f kept, %.0f dropped of which %.0f for no desk, %.0f over "
                "the bounds), %llu handed over; %.0f/s sent\n",
                recvRate, double(c.kept) / s, double(c.dropped) / s, double(c.foreign) / s, double(c.overflow) / s,
                static_cast<unsigned long long>(taken), double(sentR) / s);
    std::printf("bare QUdpSocket loop: %.0f datagrams/s read; %.0f/s sent\n", bareRate, double(sentB) / s);
    std::printf("ratio receiver/bare over %d rounds of %d ms each: median %.2f, lowest %.2f, highest %.2f, of "
                "the totals %.2f (what each got of the machine counts in these)\n",
                rounds, roundMs, median, ratios.empty() ? 0.0 : ratios.front(), ratios.empty() ? 0.0 : ratios.back(),
                bareRate > 0 ? recvRate / bareRate : 0.0);
    // What a datagram costs the reading thread, whatever share of the machine it got.
    const double perCpuR = cpuR > 0 ? double(readR) / cpuR : 0, perCpuB = cpuB > 0 ? double(readB) / cpuB : 0;
    std::printf("per CPU second of the reading thread: receiver %.0f datagrams, bare loop %.0f; ratio %.2f (target "
                ">= 0.5)\n", perCpuR,
                perCpuB, perCpuB > 0 ? perCpuR / perCpuB : 0.0);
    std::printf("100 ms Timer during the receiver flood: %d of %d firings; lateness p50 %.2f ms, p99 %.2f ms, "
                "max %.2f ms (target p99 < 20 ms); during the bare loop %d of %d, p99 %.2f ms\n",
                lr.fired_count, lr.expected, lr.percentile(0.5), lr.percentile(0.99), lr.percentile(1.0),
                lb.fired_count, lb.expected, lb.percentile(0.99));
    return 0;
}
