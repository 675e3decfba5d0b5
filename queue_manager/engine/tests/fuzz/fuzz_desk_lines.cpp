// libFuzzer target: bytes of a desk connection through the line framing into from_tcp and the desk
// state machine, with the clock moving between chunks so that the desk timers fire too.
#include "desk_line.h"
#include "queue_engine.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

namespace {

// Calls are accepted and forgotten; every seventh one fails, to drive the failure guards.
class FuzzData : public EngineData {
public:
    unsigned calls = 0;
    void step() {
        if (++calls % 7 == 0) throw std::runtime_error("statement failed");
    }
    long long announced_calls() override {
        step();
        return calls % 4;
    }
    void mark_all_announced() override { step(); }
    void clear_announced() override { step(); }
    void delete_desk_calls(int, bool) override { step(); }
    void delete_calls_outside(int) override { step(); }
    bool desk_has_calls(int) override {
        step();
        return calls % 2 == 0;
    }
    void clear_queue() override { step(); }
    void record_stat(const std::optional<int>&, int) override { step(); }
    bool has_module_desks() override {
        step();
        return calls % 4 == 0;
    }
    std::optional<QueueEntry> next_call() override {
        step();
        if (calls % 3 == 0) return std::nullopt;
        QueueEntry e;
        e.aa = int(calls);
        e.index_ = int(calls % 5) - 1;
        e.vid = {QStringLiteral("a.mp4"), {}, QStringLiteral("c.mp4"), {}, {}};
        return e;
    }
    void set_queue_order_id(int, int) override { step(); }
    void append_queue(int, int, int) override { step(); }
    std::vector<PositionRow> positions() override { return {}; }
    QString GetURLAsString2(const QString&) override { return {}; }
};

struct World {
    QTemporaryDir dir;
    ManualClock clock;
    FuzzData data;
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
