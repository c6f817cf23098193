#include "app/core/AgentCatalogue.h"

namespace orvane {

Strings agentLabels()
{
    Strings labels;
    labels.reserve(kAgentCount);
    for (const auto& agent : kAgentCatalogue)
        labels.emplace_back(agent.label);
    return labels;
}

AgentStatuses agentStatuses(const StatusArray& rawValues)
{
    AgentStatuses statuses;
    statuses.reserve(rawValues.size());
    for (auto raw : rawValues)
        statuses.push_back({ raw });
    return statuses;
}

bool isRunning(const AgentStatuses& statuses, std::size_t index)
{
    return index < statuses.size() && statuses[index] == AgentStatus::running;
}

Strings startFlags(const EnabledFlags& enabled)
{
    Strings flags;
    flags.reserve(kAgentCount);
    for (bool flag : enabled)
        flags.emplace_back(flag ? "true" : "false");
    return flags;
}

ServiceState serviceState(const EnabledFlags& enabled, const AgentStatuses& statuses)
{
    std::size_t enabledCount = 0;
    std::size_t runningCount = 0;
    for (std::size_t index = 0; index < kAgentCount; ++index) {
        if (!enabled[index])
            continue;
        ++enabledCount;
        if (isRunning(statuses, index))
            ++runningCount;
    }
    if (enabledCount == 0 || runningCount == 0)
        return ServiceState::stopped;
    return runningCount == enabledCount ? ServiceState::allRunning : ServiceState::partiallyRunning;
}

MenuPresentation presentServiceState(ServiceState state, const AgentStatuses& statuses)
{
    const bool setup = isRunning(statuses, kCoordinatorIndex);
    switch (state) {
    case ServiceState::allRunning:
        return { StatusImage::available, kServicesRunningTitle, false, true, setup };
    case ServiceState::partiallyRunning:
        return { StatusImage::partiallyAvailable, kServicesRunningTitle, false, true, setup };
    case ServiceState::stopped:
        break;
    }
    return { StatusImage::unavailable, kServicesStoppedTitle, true, false, setup };
}

MenuPresentation presentMissingDaemon()
{
    return { StatusImage::none, kInstallHelperTitle, false, false, false };
}

MenuPresentation presentStatusRefused()
{
    return { StatusImage::none, kServicesUncheckedTitle, true, true, false };
}

} // namespace orvane
