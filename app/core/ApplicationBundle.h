#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/codesign/CodeSign.h"

namespace orvane {

// The application's bundle: the folder of the running executable, with the
// daemon beside the executable and the suite's scripts in "Resources".
struct ApplicationBundle {
    std::filesystem::path path;
    // None when the bundle has no resources folder.
    std::optional<std::string> resourcePath;
    // The application's build (CFBundleVersion), shared with its daemon.
    std::string version;

    static ApplicationBundle main();
    static ApplicationBundle at(const std::filesystem::path& folder);
};

// The daemon the application installs must be signed by the maker's key for
// its own identifier and the maker's team.
codesign::Requirement helperRequirement();

} // namespace orvane
