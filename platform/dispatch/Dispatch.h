#pragma once

#include <chrono>
#include <functional>
#include <memory>

class QObject;

// Queues over the Qt event loop: the main queue is the thread of the
// application object; the global queue is the shared thread pool.
namespace orvane::dispatch {

// Also true on the thread that started the process before the application
// object exists: that thread makes it.
bool isMainThread();

// Runs `block` on the main thread's event loop, later. With a context, the
// block is dropped if the context is destroyed first. Before the application
// object exists a block needs a context of the main thread; it runs once the
// event loop does.
void mainAsync(std::function<void()> block, QObject* context = nullptr);
void mainAfter(std::chrono::nanoseconds delay, std::function<void()> block, QObject* context = nullptr);
// Runs `block` on a background thread of default priority.
void globalAsync(std::function<void()> block);

// Joins several pieces of background work; `notify` runs once all have left.
class Group {
public:
    Group();
    void enter();
    void leave();
    void notify(std::function<void()> block, QObject* context = nullptr);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace orvane::dispatch
