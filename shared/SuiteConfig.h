#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

namespace orvane {

// The suite's configuration document: none when the file is missing,
// unreadable or not JSON.
std::optional<nlohmann::json> readSuiteConfig(const std::filesystem::path& file);

// "Client" → "UseClientCertificates": true for JSON true or a non-zero
// number, false for anything else or anything missing on the way.
bool useClientCertificates(const std::optional<nlohmann::json>& document);

} // namespace orvane
