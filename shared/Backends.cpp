#include "shared/Backends.h"

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "shared/FileDescriptor.h"
#include "shared/PlainFile.h"

namespace orvane {

namespace {

constexpr std::size_t kMostSettingBytes = 4096;

// A root daemon must not take its rights' judge from a file a user wrote.
bool trusted(const struct stat& info)
{
    return (info.st_uid == 0 || info.st_uid == ::geteuid()) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

Backends installedBackends(const std::filesystem::path& programFolder)
{
    const auto file = openPlainFile(programFolder / kBackendsFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!file || !trusted(file.status))
        return Backends::standIns;
    std::string text;
    if (!readAll(file.fd.get(), text, kMostSettingBytes))
        return Backends::standIns;
    const auto setting = nlohmann::json::parse(text, nullptr, false);
    if (!setting.is_object() || !setting.contains("Backends") || setting["Backends"] != "host")
        return Backends::standIns;
    return Backends::host;
}

} // namespace orvane
