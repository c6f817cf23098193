#include "platform/dispatch/Dispatch.h"

#include <mutex>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

namespace orvane::dispatch {

namespace {

// Static initialisation runs on the thread that starts the process.
const std::thread::id startThread = std::this_thread::get_id();

QObject* mainContext(QObject* context)
{
    return context ? context : QCoreApplication::instance();
}

} // namespace

bool isMainThread()
{
    // Before the application object exists, the main thread is the one that will make it.
    if (auto* app = QCoreApplication::instance())
        return QThread::currentThread() == app->thread();
    return std::this_thread::get_id() == startThread;
}

void mainAsync(std::function<void()> block, QObject* context)
{
    QMetaObject::invokeMethod(mainContext(context), std::move(block), Qt::QueuedConnection);
}

void mainAfter(std::chrono::nanoseconds delay, std::function<void()> block, QObject* context)
{
    auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(delay);
    // Precise: a coarse timer may fire a twentieth of the delay late. The
    // delay counts from now; on another thread, or before the application
    // object exists, the timer starts on the main queue.
    if (isMainThread() && QCoreApplication::instance()) {
        QTimer::singleShot(milliseconds, Qt::PreciseTimer, mainContext(context), std::move(block));
        return;
    }
    mainAsync(
        [milliseconds, block = std::move(block), context]() mutable {
            QTimer::singleShot(milliseconds, Qt::PreciseTimer, mainContext(context), std::move(block));
        },
        context);
}

void globalAsync(std::function<void()> block)
{
    QThreadPool::globalInstance()->start(std::move(block));
}

struct Group::State {
    std::mutex mutex;
    int count = 0;
    std::vector<std::pair<std::function<void()>, QObject*>> waiting;
};

Group::Group()
    : m_state(std::make_shared<State>())
{
}

void Group::enter()
{
    std::lock_guard lock(m_state->mutex);
    ++m_state->count;
}

void Group::leave()
{
    std::vector<std::pair<std::function<void()>, QObject*>> ready;
    {
        std::lock_guard lock(m_state->mutex);
        if (--m_state->count == 0)
            ready.swap(m_state->waiting);
    }
    for (auto& [block, context] : ready)
        mainAsync(std::move(block), context);
}

void Group::notify(std::function<void()> block, QObject* context)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->count > 0) {
            m_state->waiting.emplace_back(std::move(block), context);
            return;
        }
    }
    mainAsync(std::move(block), context);
}

} // namespace orvane::dispatch
