#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/xpc/SocketAccess.h"
#include "shared/FileDescriptor.h"
#include "tests/fixtures/SystemUser.h"
#include "tests/fixtures/TempFolder.h"

namespace orvane::testing {
namespace {

constexpr const char* kUser = "orvane-socket-user";
constexpr const char* kGroup = "orvane-socket-group";

std::optional<gid_t> systemGroup(const std::string& name)
{
    if (!::getgrnam(name.c_str()))
        runShell("groupadd --system " + name + " >/dev/null 2>&1");
    const group* entry = ::getgrnam(name.c_str());
    return entry ? std::optional<gid_t>(entry->gr_gid) : std::nullopt;
}

// What socketAccessRefusal answers to a process of `uid` whose groups are `groups`:
// "none", or the group and whether the membership is newer than the process.
std::string refusalAs(uid_t uid, const std::vector<gid_t>& groups, const std::filesystem::path& socket)
{
    int ends[2];
    if (::pipe(ends) != 0)
        return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        std::string answer = "could not become the user";
        if (::setgroups(groups.size(), groups.data()) == 0 && ::setgid(groups.front()) == 0
            && ::setuid(uid) == 0) {
            const auto refusal = xpc::socketAccessRefusal(socket);
            answer = refusal ? refusal->group + (refusal->memberSinceLogin ? " since login" : " not a member")
                             : "none";
        }
        (void)!::write(ends[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

TEST(SocketAccessTest, NamesTheSocketsGroupAndAMembershipNewerThanTheLogin)
{
    const auto uid = systemUser(kUser);
    const auto gid = systemGroup(kGroup);
    if (!uid || !gid)
        GTEST_SKIP() << "making users and groups needs root";
    const gid_t own = ::getpwuid(*uid)->pw_gid;

    TempFolder folder;
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const auto socket = folder.path() / "helper.sock";
    FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::chown(socket.c_str(), 0, *gid), 0);
    ASSERT_EQ(::chmod(socket.c_str(), 0660), 0);

    struct Case {
        const char* name;
        bool inDatabase;
        bool inProcess;
        std::filesystem::path path;
        std::string expected;
    };
    const std::string group = kGroup;
    const Case cases[] = {
        { "not a member", false, false, socket, group + " not a member" },
        { "added after the login", true, false, socket, group + " since login" },
        { "a member", true, true, socket, "none" },
        { "no socket: nothing to say of rights", false, false, folder.path() / "missing.sock", "none" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runShell(std::string("gpasswd ") + (c.inDatabase ? "-a " : "-d ") + kUser + " " + kGroup
            + " >/dev/null 2>&1");
        std::vector<gid_t> groups { own };
        if (c.inProcess)
            groups.push_back(*gid);
        EXPECT_EQ(refusalAs(*uid, groups, c.path), c.expected);
    }
    runShell(std::string("gpasswd -d ") + kUser + " " + kGroup + " >/dev/null 2>&1");
}

} // namespace
} // namespace orvane::testing
