// Where the camera window's background steps run, and how they come back to the window thread.
#pragma once

#include <QObject>
#include <functional>
#include <mutex>

// Where the tick's steps run: worker steps on a worker thread, window steps back on the window
// thread. The inline form runs both at once on the caller (timed tests).
class TaskRunner {
public:
    virtual ~TaskRunner() = default;
    virtual void worker(std::function<void()> step) = 0;
    virtual void window(QObject* context, std::function<void()> step) = 0;
    virtual bool isInline() const { return false; }
};
TaskRunner& pool_runner();  // the process-wide thread pool
TaskRunner& inline_runner();

// Posts window steps from worker threads while the window exists; the window clears the target
// before it goes, and steps posted after that are dropped.
struct WindowPoster {
    std::recursive_mutex m; // inline steps post from inside a post
    QObject* target = nullptr;
    TaskRunner* runner = nullptr;
    void post(std::function<void()> step) {
        std::lock_guard lock(m);
        if (target) runner->window(target, std::move(step));
    }
    void clear() {
        std::lock_guard lock(m);
        target = nullptr;
    }
};
