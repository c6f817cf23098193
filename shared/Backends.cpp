#include "shared/Backends.h"

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "shared/FileDescriptor.h"

namespace orvane {

namespace {

constexpr std::size_t kMostSettingBytes = 4096;

// A root daemon must not take its rights' judge from a file a user wrote.
bool trusted(const struct stat& info)
{
    return S_ISREG(info.st_mode) && (info.st_uid == 0 || info.st_uid == ::geteuid())
        && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

Backends installedBackends(const std::filesystem::path& programFolder)
{
    const auto file = programFolder / kBackendsFile;
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info { };
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !trusted(info))
        return Backends::standIns;
    std::string text;
    if (!readAll(fd.get(), text, kMostSettingBytes))
        return Backends::standIns;
    const auto setting = nlohmann::json::parse(text, nullptr, false);
    if (!setting.is_object() || !setting.contains("Backends") || setting["Backends"] != "host")
        return Backends::standIns;
    return Backends::host;
}

} // namespace orvane
