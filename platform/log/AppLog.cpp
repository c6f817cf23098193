#include "platform/log/AppLog.h"

#include <mutex>

#include <syslog.h>
#include <unistd.h>

#include "platform/log/DaemonLog.h"

namespace orvane::log {

namespace {

std::mutex sinkMutex;
Sink& sinkSlot()
{
    static Sink sink;
    return sink;
}

} // namespace

void appLog(std::string_view text)
{
    {
        // The lock covers the call too, so a sink must not log or replace itself here.
        std::lock_guard lock(sinkMutex);
        if (sinkSlot())
            sinkSlot()(text);
    }
    writeLine("Orvane Tamrix", text);
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("orvane-tamrix", LOG_PID, LOG_USER); });
    ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
}

void appOutput(std::string_view text)
{
    writeLine(STDOUT_FILENO, "Orvane Tamrix", text);
}

void setAppLogSink(Sink sink)
{
    std::lock_guard lock(sinkMutex);
    sinkSlot() = std::move(sink);
}

} // namespace orvane::log
