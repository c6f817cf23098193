#include "platform/update/Installation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log/AppLog.h"
#include "shared/FileDescriptor.h"
#include "shared/PlainFile.h"

namespace orvane::update {

namespace fs = std::filesystem;

namespace {

// Call this straight after the failing call, since later calls may overwrite errno.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

fs::path pendingFile(const fs::path& folder, std::int64_t build)
{
    return folder / ("install-" + std::to_string(build) + ".pending");
}

fs::path healthyFile(const fs::path& folder, std::int64_t build)
{
    return folder / ("install-" + std::to_string(build) + ".healthy");
}

} // namespace

Expected<void> preparePrivateFolder(const fs::path& folder)
{
    std::error_code error;
    fs::create_directories(folder.parent_path(), error);
    // EEXIST is let through because the checks below judge an existing folder. An empty path or a
    // parent that could not be made fails here.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Expected<void>::failure(systemError("cannot create " + folder.string()));
    // Owner and mode are checked and changed through this one descriptor, so they concern the same
    // folder even if the path is replaced meanwhile.
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status { };
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0)
        return Expected<void>::failure(systemError("cannot open " + folder.string()));
    if (status.st_uid != ::getuid())
        return Expected<void>::failure(folder.string() + " belongs to another user");
    // 077 covers the group and other bits: 0755 leaves 055 and is narrowed, 0700 leaves 0 and is
    // kept.
    if ((status.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return Expected<void>::failure(systemError("cannot make " + folder.string() + " private"));
    return {};
}

Expected<std::vector<std::uint8_t>> readWholeFile(const fs::path& file, std::uint64_t limit)
{
    using Result = Expected<std::vector<std::uint8_t>>;
    auto opened = openPlainFile(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (opened.failure == PlainFile::Failure::open || opened.failure == PlainFile::Failure::examine)
        return Result::failure(systemError("cannot open " + file.string()));
    if (!opened)
        return Result::failure(file.string() + " is not a regular file");
    const FileDescriptor& fd = opened.fd;
    const struct stat& status = opened.status;
    if (static_cast<std::uint64_t>(status.st_size) > limit)
        return Result::failure(file.string() + " is larger than " + std::to_string(limit) + " bytes");
    std::vector<std::uint8_t> content(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t count = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return Result::failure(systemError("cannot read " + file.string()));
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    content.resize(filled);
    return content;
}

fs::path displacedTree(const fs::path& installTree, const fs::path& replacement)
{
    std::error_code error;
    if (!fs::is_symlink(installTree, error))
        return replacement;
    const fs::path target = fs::read_symlink(installTree, error);
    return target.is_absolute() ? target : installTree.parent_path() / target;
}

fs::path newLinkBeside(const fs::path& installTree)
{
    return installTree.parent_path() / ("." + installTree.filename().string() + ".link");
}

Expected<void> switchTree(const fs::path& installTree, const fs::path& replacement)
{
    std::error_code error;
    if (fs::is_symlink(installTree, error)) {
        const fs::path current = fs::read_symlink(installTree, error);
        if (error)
            return Expected<void>::failure(
                "cannot read the link " + installTree.string() + ": " + error.message());
        const fs::path target = current.is_absolute()
            ? fs::absolute(replacement, error)
            : replacement.lexically_relative(installTree.parent_path());
        if (target.empty())
            return Expected<void>::failure(
                "cannot write the link to " + replacement.string() + " relative to " + installTree.string());
        // A new link beside the old one, then over it: one rename.
        const fs::path link = newLinkBeside(installTree);
        ::unlink(link.c_str());
        if (::symlink(target.c_str(), link.c_str()) != 0)
            return Expected<void>::failure(systemError("cannot make the link " + link.string()));
        if (!fs::is_directory(link, error) || !fs::equivalent(link, replacement, error)) {
            ::unlink(link.c_str());
            return Expected<void>::failure("a link " + target.string() + " at " + installTree.string()
                + " would not lead to the tree " + replacement.string());
        }
        if (::rename(link.c_str(), installTree.c_str()) != 0) {
            const auto why = systemError("cannot replace the link " + installTree.string());
            ::unlink(link.c_str());
            return Expected<void>::failure(why);
        }
        return {};
    }
    if (::renameat2(AT_FDCWD, installTree.c_str(), AT_FDCWD, replacement.c_str(), RENAME_EXCHANGE) == 0)
        return {};
    if (errno == EINVAL || errno == ENOSYS)
        return Expected<void>::failure("the file system of " + installTree.string()
            + " cannot exchange two folders at once; make the install path a link to a folder beside it");
    return Expected<void>::failure(
        systemError("cannot exchange " + installTree.string() + " and " + replacement.string()));
}

void removeTree(const fs::path& tree)
{
    std::error_code error;
    fs::remove_all(tree, error);
    if (error)
        log::appLog("update: cannot remove " + tree.string() + ", " + error.message() + "\n");
}

Expected<void> markPending(const fs::path& privateFolder, std::int64_t build)
{
    clearHandshake(privateFolder, build);
    // The file stays empty, as its existence is the mark; O_EXCL ensures it is newly made.
    FileDescriptor fd(::open(pendingFile(privateFolder, build).c_str(),
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        return Expected<void>::failure(systemError("cannot mark the installation"));
    return {};
}

bool reportHealthy(const fs::path& privateFolder, std::int64_t build)
{
    // The rename fails when no mark is pending, so an ordinary launch and a second call both
    // return false.
    return ::rename(pendingFile(privateFolder, build).c_str(), healthyFile(privateFolder, build).c_str())
        == 0;
}

bool isReportedHealthy(const fs::path& privateFolder, std::int64_t build)
{
    struct stat status { };
    return ::lstat(healthyFile(privateFolder, build).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void clearHandshake(const fs::path& privateFolder, std::int64_t build)
{
    ::unlink(pendingFile(privateFolder, build).c_str());
    ::unlink(healthyFile(privateFolder, build).c_str());
}

} // namespace orvane::update
