#include "platform/launchd/LaunchctlMain.h"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace orvane::launchd {

namespace {

constexpr const char* kUsage = "usage: launchctl [--root ROOT] list | load PLIST | unload PLIST\n";

// Descriptors 0 to 2 always name something, so that no file opened later is taken for a standard stream.
void ensureStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            std::_Exit(1);
    }
}

// The root as an absolute path without a trailing slash; jobs see it as ORVANE_SYSTEM_ROOT.
std::filesystem::path normalRoot(const std::string& text)
{
    if (text.empty())
        return "/";
    std::error_code error;
    std::filesystem::path root = std::filesystem::absolute(text, error);
    if (error)
        root = text;
    std::string normal = root.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

int run(const std::vector<std::string_view>& arguments, const Commands& commands)
{
    std::size_t next = 0;
    std::string root;
    if (const char* fromEnvironment = std::getenv("ORVANE_SYSTEM_ROOT"))
        root = fromEnvironment;
    if (next < arguments.size() && arguments[next] == "--root") {
        if (next + 1 >= arguments.size()) {
            std::cerr << kUsage;
            return 1;
        }
        root = arguments[next + 1];
        next += 2;
    }
    const SystemRoot systemRoot(normalRoot(root));
    const std::size_t left = arguments.size() - next;
    if (left == 1 && arguments[next] == "list")
        return commands.list(systemRoot, std::cout);
    if (left == 2 && arguments[next] == "load")
        return commands.load(systemRoot, std::string(arguments[next + 1]), std::cerr);
    if (left == 2 && arguments[next] == "unload")
        return commands.unload(systemRoot, std::string(arguments[next + 1]), std::cerr);
    std::cerr << kUsage;
    return 1;
}

} // namespace

int launchctlMain(int argc, char** argv, const Commands& commands)
{
    ensureStandardStreams();
    try {
        return run(std::vector<std::string_view>(argv + 1, argv + argc), commands);
    } catch (const std::exception& e) {
        std::cerr << "launchctl: " << e.what() << "\n";
        return 1;
    }
}

} // namespace orvane::launchd
