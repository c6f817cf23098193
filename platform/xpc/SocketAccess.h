#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvane::xpc {

// Why this process may not connect to the socket at `path` where the
// socket's rights are what stop it: the socket's group, and whether the user
// database has the user in it already while this process, started before
// that, has not.
struct SocketAccessRefusal {
    std::string group;
    bool memberSinceLogin = false;
};
std::optional<SocketAccessRefusal> socketAccessRefusal(const std::filesystem::path& path);

// In `databaseGroups` and not in `processGroups`: added after the login.
bool memberSinceLogin(
    gid_t group, const std::vector<gid_t>& processGroups, const std::vector<gid_t>& databaseGroups);

} // namespace orvane::xpc
