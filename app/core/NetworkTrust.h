#pragma once

#include <filesystem>

namespace orvane {

// Makes every HTTPS connection of the process trust the certificate
// authorities in `pemFile` beside the system's. Verification stays on. False
// (and logged) when the file holds no certificate; the system's alone are
// trusted then.
bool trustCertificateAuthorities(const std::filesystem::path& pemFile);

} // namespace orvane
