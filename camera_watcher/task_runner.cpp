/*
 * Supplies two process-wide runners: one sends worker steps to Qt's global thread pool and queues
 * window steps to the context object's thread, the other runs every step at once on the caller.
 */
#include "task_runner.h"

#include <QThreadPool>

namespace {

class PoolRunner : public TaskRunner {
public:
    void worker(std::function<void()> step) override { QThreadPool::globalInstance()->start(std::move(step)); }
    void window(QObject* context, std::function<void()> step) override {
        // Queued, so the step runs later from the context's event loop, never inside the caller.
        QMetaObject::invokeMethod(context, std::move(step), Qt::QueuedConnection);
    }
};

class InlineRunner : public TaskRunner {
public:
    void worker(std::function<void()> step) override { step(); }
    void window(QObject*, std::function<void()> step) override { step(); }
    bool isInline() const override { return true; }
};

} // namespace

TaskRunner& pool_runner() {
    static PoolRunner r;
    return r;
}

TaskRunner& inline_runner() {
    static InlineRunner r;
    return r;
}
