#include "app/core/SettingsRules.h"

#include <algorithm>
#include <system_error>

#include "shared/ShellWords.h"

namespace orvane {

bool isAgentIndex(int index)
{
    return index >= 0 && index < static_cast<int>(kAgentCount);
}

bool agentMarkedStopped(int index, bool servicesStopped, bool switchedOff, const AgentStatuses& statuses)
{
    if (servicesStopped || !isAgentIndex(index) || switchedOff)
        return false;
    return !isRunning(statuses, static_cast<std::size_t>(index));
}

CertificateControls certificateControlsOnTabSelection(bool servicesStopped, bool rowSelected, bool hasNames)
{
    return { servicesStopped, servicesStopped, servicesStopped, rowSelected && hasNames };
}

CertificateControls certificateControlsOnRefresh(bool servicesStopped, bool rowSelected, bool hasNames)
{
    return { servicesStopped, servicesStopped, servicesStopped,
        certificateDeleteEnabled(servicesStopped, rowSelected, hasNames) };
}

bool certificateDeleteEnabled(bool servicesStopped, bool rowSelected, bool hasNames)
{
    return servicesStopped && rowSelected && hasNames;
}

std::vector<std::string> sortedFolderEntries(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error))
        names.push_back(entries->path().filename().string());
    if (error)
        return {};
    // Byte order of UTF-8 is code point order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string certificateRemoveCommand(const std::filesystem::path& path)
{
    return "sudo /bin/rm -f " + shellWord(path.string());
}

} // namespace orvane
