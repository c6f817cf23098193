#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include <malloc.h>
#include <unistd.h>

#include "HelperInfo.h"
#include "SigningAnchor.h"
#include "helper/HelperTool.h"
#include "platform/codesign/CodeSign.h"
#include "platform/log/DaemonLog.h"
#include "platform/xpc/ListeningSocket.h"
#include "shared/Backends.h"

namespace {

template <std::size_t N> constexpr std::array<char, N> sectionCopy(const char (&text)[N])
{
    std::array<char, N> copy {};
    for (std::size_t i = 0; i < N; ++i)
        copy[i] = text[i];
    return copy;
}

// The installer reads these from the executable itself.
[[gnu::used, gnu::section(".orvane_info_plist")]] constexpr auto infoPlistSection
    = sectionCopy(orvane::helperinfo::kInfoPlist);
[[gnu::used, gnu::section(".orvane_launchd_plist")]] constexpr auto launchdPlistSection
    = sectionCopy(orvane::helperinfo::kLaunchdPlist);

void usage()
{
    std::fputs("usage: com.kestrum.mac.orvane.helper [--system-root PATH] [--client-uid UID]\n", stderr);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace orvane;
    // The daemon checks each peer's signature in a fresh copy of itself.
    if (argc >= 2 && std::string_view(argv[1]) == codesign::kVerifierArgument)
        return codesign::runVerifier(std::vector<std::string>(argv + 1, argv + argc));
    // Taken first, so that nothing started from here on inherits them.
    auto passedSockets = xpc::takePassedSockets();
    // One allocation arena for all connection threads: the daemon is mostly
    // idle, and per-thread arenas would keep memory it no longer uses.
    ::mallopt(M_ARENA_MAX, 1);
    HelperTool::Options options;
    // The job description names the system root and the user the
    // installation authorized; without them only root may connect.
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--system-root" && i + 1 < argc) {
            options.root = SystemRoot(argv[++i]);
        } else if (argument == "--client-uid" && i + 1 < argc) {
            char* end = nullptr;
            errno = 0;
            unsigned long uid = std::strtoul(argv[++i], &end, 10);
            if (errno != 0 || *end != '\0' || uid > 0xfffffffeUL) {
                usage();
                return 1;
            }
            options.clientUid = static_cast<uid_t>(uid);
        } else {
            usage();
            return 1;
        }
    }
    // The suite's scripts and launchctl act on the daemon's own root.
    ::setenv("ORVANE_SYSTEM_ROOT", options.root.path().c_str(), 1);
    options.bundleVersion = helperinfo::kBundleVersion;
    options.authorizedClient
        = { std::vector<std::uint8_t>(std::begin(kSigningAnchorKey), std::end(kSigningAnchorKey)),
              helperinfo::kAuthorizedClientIdentifier, helperinfo::kTeamIdentifier };
    options.log = [](std::string_view text) { log::writeLine(helperinfo::kBundleIdentifier, text); };
    std::error_code noFolder;
    options.backends
        = installedBackends(std::filesystem::read_symlink("/proc/self/exe", noFolder).parent_path());

    HelperTool tool(std::move(options));
    tool.run(std::move(passedSockets));
    return 1;
}
