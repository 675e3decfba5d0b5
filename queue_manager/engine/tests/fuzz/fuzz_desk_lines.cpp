// libFuzzer target: bytes of a desk connection through the line framing into from_tcp and the desk
// state machine, with the clock moving between chunks so that the desk timers fire too.
#include "desk_line.h"
#include "fuzz_data.h"
#include "queue_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

namespace {

// Calls that hand out queue entries now and then.
class DeskFuzzData : public FuzzData {
public:
    std::optional<QueueEntry> next_call() override {
        step();
        if (calls % 3 == 0) return std::nullopt;
        QueueEntry e;
        e.aa = int(calls);
        e.index_ = int(calls % 5) - 1;
        e.vid = {QStringLiteral("a.mp4"), {}, QStringLiteral("c.mp4"), {}, {}};
        return e;
    }
};

struct World {
    QTemporaryDir dir;
    ManualClock clock;
    DeskFuzzData data;
    std::unique_ptr<QueueEngine> engine;
    World() {
        QDir(dir.path()).mkpath(QStringLiteral("camsettings"));
        engine = std::make_unique<QueueEngine>(data, dir.path() + QLatin1Char('/'), clock);
        engine->settings.check_cam = QStringLiteral("3");
        std::vector<PositionRow> rows;
        const char* titles[] = {"A", "B", "check", "A", "Ω"};
        for (int k = 0; k < 5; ++k) {
            PositionRow r;
            r.aa = k + 1;
            r.title = QString::fromUtf8(titles[k]);
            r.active = k == 3 ? 0 : 1;
            r.delay = k;
            r.video = {QStringLiteral("v%1.mp4").arg(k), {}, {}, {}, {}};
            rows.push_back(r);
        }
        engine->create_cashiers(rows);
        engine->screen_timer.setEnabled(true);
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
    if (size > 0) e.set_mode(data[0] & 1);
    LineFramer framer;
    size_t pos = size > 0 ? 1 : 0;
    while (pos < size) {
        // A chunk length, then the chunk; the clock moves by the length byte in 20 ms steps.
        const size_t len = std::min<size_t>(data[pos] % 64 + 1, size - pos - 1);
        const std::int64_t ms = std::int64_t(data[pos]) * 20;
        ++pos;
        QStringList lines;
        const bool ok = framer.feed(reinterpret_cast<const char*>(data + pos), qsizetype(len), lines);
        for (const QString& l : lines) e.from_tcp(l);
        pos += len;
        w->clock.advance(ms);
        if (!ok) break;
    }
    return 0;
}
