#include "platform/xpc/SocketAccess.h"

#include <algorithm>
#include <cerrno>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvane::xpc {

namespace {

std::vector<gid_t> processGroups()
{
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)) + 1);
    const int count = ::getgroups(static_cast<int>(groups.size() - 1), groups.data());
    groups.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    groups.push_back(::getegid());
    return groups;
}

std::vector<gid_t> databaseGroups(uid_t user)
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return {};
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0)
            return {};
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

std::string groupName(gid_t group)
{
    std::vector<char> buffer(16384);
    ::group entry {};
    ::group* found = nullptr;
    if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        return found->gr_name;
    return std::to_string(group);
}

} // namespace

bool memberSinceLogin(
    gid_t group, const std::vector<gid_t>& processGroups, const std::vector<gid_t>& databaseGroups)
{
    const auto has = [group](const std::vector<gid_t>& groups) {
        return std::find(groups.begin(), groups.end(), group) != groups.end();
    };
    return has(databaseGroups) && !has(processGroups);
}

std::optional<SocketAccessRefusal> socketAccessRefusal(const std::filesystem::path& path)
{
    // Connecting needs write access to the socket file.
    if (::access(path.c_str(), W_OK) == 0 || errno != EACCES)
        return std::nullopt;
    struct stat status { };
    if (::stat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode))
        return std::nullopt;
    return SocketAccessRefusal { groupName(status.st_gid),
        memberSinceLogin(status.st_gid, processGroups(), databaseGroups(::getuid())) };
}

} // namespace orvane::xpc
