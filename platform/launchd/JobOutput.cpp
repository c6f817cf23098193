#include "platform/launchd/JobOutput.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "shared/FileDescriptor.h"

namespace orvane::launchd {

Expected<int> openOutput(const std::filesystem::path& path)
{
    if (path.empty()) {
        const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0)
            return Expected<int>::failure(std::string("cannot open /dev/null: ") + std::strerror(errno));
        return fd;
    }
    auto failure = [&](const std::string& why) {
        return Expected<int>::failure("cannot open " + path.string() + ": " + why);
    };
    FileDescriptor folder(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        return failure(std::strerror(errno));
    FileDescriptor file(::openat(folder.get(), path.filename().c_str(),
        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644));
    if (file.get() < 0)
        return failure(std::strerror(errno));
    struct stat info { };
    if (::fstat(file.get(), &info) != 0)
        return failure(std::strerror(errno));
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1)
        return failure("not a plain file of its own");
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failure(std::strerror(errno));
    return file.release();
}

} // namespace orvane::launchd
