#pragma once

#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>

#include "shared/FileDescriptor.h"

namespace orvane {

// A file opened for reading that must be a plain one, with what fstat said.
struct PlainFile {
    // Where it stopped: at open or at fstat (errno tells why, until the next
    // call), or at a file of another kind.
    enum class Failure { none, open, examine, notPlain };

    FileDescriptor fd;
    struct stat status { };
    Failure failure = Failure::none;

    explicit operator bool() const { return failure == Failure::none; }
};

// `flags` as for openat; `name` relative to `folder` (AT_FDCWD: the current folder).
PlainFile openPlainFileAt(int folder, const char* name, int flags);

inline PlainFile openPlainFile(const std::filesystem::path& path, int flags)
{
    return openPlainFileAt(AT_FDCWD, path.c_str(), flags);
}

} // namespace orvane
