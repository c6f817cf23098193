#include "shared/RootOwned.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

namespace orvane {

Expected<void> onlyRootCanChange(const std::string& path, uid_t alsoOwner)
{
    using Result = Expected<void>;
    if (path.empty() || path.front() != '/')
        return Result::failure(path + " is not an absolute path");
    const auto safe = [alsoOwner](const struct stat& info) {
        const bool owner = info.st_uid == 0 || info.st_uid == alsoOwner;
        const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        return owner
            && (!othersWrite || (S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) && info.st_uid == 0));
    };
    if (struct stat top {}; ::lstat("/", &top) != 0 || !safe(top))
        return Result::failure("/ can be changed by others");
    for (std::size_t end = 0; end != std::string::npos;) {
        end = path.find('/', end + 1);
        const std::string step
            = end == std::string::npos ? path : path.substr(0, std::max<std::size_t>(end, 1));
        struct stat info { };
        if (::lstat(step.c_str(), &info) != 0)
            return Result::failure(step + ": " + std::strerror(errno));
        if (!safe(info))
            return Result::failure(step + " can be changed by others");
    }
    return {};
}

} // namespace orvane
