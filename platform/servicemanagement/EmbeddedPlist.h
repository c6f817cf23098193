#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shared/Expected.h"

namespace orvane::servicemanagement {

// The sections of the daemon's executable that carry its property lists.
inline constexpr std::string_view kInfoPlistSection = ".orvane_info_plist";
inline constexpr std::string_view kLaunchdPlistSection = ".orvane_launchd_plist";

// Reads the JSON object that the ELF64 file `executable` carries as the
// NUL-terminated text of its section `section`. Every offset and size is
// checked against the file before it is used; a malformed file, a section
// that is missing or present twice, or a text that is not one JSON object is
// a failure with its reason.
Expected<nlohmann::json> readEmbeddedPlist(const std::filesystem::path& executable, std::string_view section);

} // namespace orvane::servicemanagement
