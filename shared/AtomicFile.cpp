#include "shared/AtomicFile.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/FileDescriptor.h"

namespace orvane {

namespace {

// Reads errno, so it must run before another call changes it. As an argument of discard() it is
// evaluated before the unlink.
std::string errorText(const char* what, const std::filesystem::path& path)
{
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

} // namespace

Expected<void> replaceFileAtomically(
    const std::filesystem::path& file, std::string_view content, mode_t newFileMode)
{
    using Result = Expected<void>;
    const std::filesystem::path folder
        = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");

    struct stat existing { };
    // lstat looks at a link itself, so a symbolic link is refused rather than replaced.
    const bool exists = ::lstat(file.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return Result::failure(file.string() + " is not a regular file");

    // The later steps name files relative to this descriptor, so they stay in one folder even if
    // its path is renamed meanwhile.
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return Result::failure(errorText("cannot open folder", folder));

    std::random_device random;
    std::string tempName;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tempName = "." + file.filename().string() + "." + std::to_string(random()) + ".tmp";
        fd = ::openat(
            dir.get(), tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name already taken is worth another random number; other errors would repeat.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return Result::failure(errorText("cannot create a temporary file in", folder));
    FileDescriptor temp(fd);
    auto discard = [&](std::string why) {
        ::unlinkat(dir.get(), tempName.c_str(), 0);
        return Result::failure(std::move(why));
    };

    if (!writeAll(temp.get(), content) || ::fsync(temp.get()) != 0)
        return discard(errorText("cannot write", folder / tempName));
    // Set by fchmod, so the umask does not apply. Until then the file is 0600.
    const mode_t mode = exists ? (existing.st_mode & 07777) : newFileMode;
    if (::fchmod(temp.get(), mode) != 0)
        return discard(errorText("cannot set the mode of", folder / tempName));
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())
        && ::fchown(temp.get(), existing.st_uid, existing.st_gid) != 0)
        return discard(errorText("cannot keep the owner of", file));
    if (::close(temp.release()) != 0)
        return discard(errorText("cannot close", folder / tempName));
    if (::renameat(dir.get(), tempName.c_str(), dir.get(), file.filename().c_str()) != 0)
        return discard(errorText("cannot replace", file));
    ::fsync(dir.get());
    return {};
}

} // namespace orvane
