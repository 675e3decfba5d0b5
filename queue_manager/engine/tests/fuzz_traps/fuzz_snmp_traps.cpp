// libFuzzer target: one datagram through the trap receiver's decoding and acceptance into the
// one-second tick of a running service (read_snmp_trap, the desk match, the turn-on and turn-off
// sequences, the manual call and its debounce), over a data stand-in whose statements fail now and then.
#include "../fuzz/fuzz_data.h"
#include "queue_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

namespace {

// A web command row that is always there, read through the failing statements too.
class TrapFuzzData : public FuzzData {
public:
    std::optional<QString> read_command() override {
        step();
        return QStringLiteral("lunch*");
    }
};

struct World {
    QTemporaryDir dir;
    ManualClock clock;
    TrapFuzzData data;
    std::unique_ptr<QueueEngine> engine;
    std::unique_ptr<QueueService> service;
    World() {
        // No watcher program is found (none in the working folder or PATH); the window registry is
        // the fuzz run's own.
        qputenv("PATH", "/nonexistent");
        qputenv("VEK_RUNTIME_DIR", dir.path().toUtf8());
        QDir(dir.path()).mkpath(QStringLiteral("camsettings"));
        engine = std::make_unique<QueueEngine>(data, dir.path() + QLatin1Char('/'), clock);
        engine->settings.check_cam = QStringLiteral("4");
        engine->settings.forcequeuecheck = true;
        std::vector<PositionRow> rows;
        const char* controls[] = {"127.0.0.5", "127.0.0.50:8080", "", "127.0.0.5", "10.1.2.3/x"};
        for (int k = 0; k < 5; ++k) {
            PositionRow r;
            r.aa = k + 1;
            r.title = QStringLiteral("Desk %1").arg(k);
            r.active = 1;
            r.controls = QString::fromLatin1(controls[k]);
            r.camera = k % 2;
            r.delay = k;
            rows.push_back(r);
        }
        engine->create_cashiers(rows);
        service = std::make_unique<QueueService>(*engine);
        service->trap_port = 0; // any free port: datagrams are handed to the inbox directly
        service->snmp_on();
        // The desks are built without a service start: kept traps are handed over by the ticks.
        service->IdSNMP.ready = [] { return true; };
        service->ltimer.setEnabled(true);
    }
};

World* world() {
    static World* w = [] {
        static int argc = 1;
        static char name[] = "fuzz";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
        return new World;
    }();
    return w;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    World* w = world();
    QueueEngine& e = *w->engine;
    e.logs.clear();
    const QByteArray datagram(reinterpret_cast<const char*>(data), qsizetype(size));
    const unsigned salt = size ? data[size / 2] : 0;
    e.set_mode(salt & 1);
    if (salt & 2) e.manualpass = int(salt >> 2) % 7 - 1;
    // The datagram twice (a repeated trap), then enough ticks for the manual debounce to run out.
    w->service->IdSNMP.inbox.offer(datagram);
    w->service->IdSNMP.inbox.offer(datagram);
    for (int tick = 0; tick < 6; ++tick) w->clock.advance(1000);
    return 0;
}
