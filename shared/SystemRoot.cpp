#include "shared/SystemRoot.h"

namespace orvane {

SystemRoot::SystemRoot(std::filesystem::path root, std::optional<uid_t> owner)
    : m_root(root.empty() ? std::filesystem::path("/") : std::move(root))
    , m_owner(owner)
{
}

std::filesystem::path SystemRoot::resolve(std::string_view systemPath) const
{
    if (isDefault())
        return std::filesystem::path(systemPath);
    std::string_view relative = systemPath;
    // Joining an absolute path would replace the root, so "/var/run" goes in as "var/run".
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    return m_root / std::filesystem::path(relative);
}

} // namespace orvane
