#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "platform/authorization/Authorization.h"
#include "platform/codesign/CodeSign.h"
#include "shared/ErrorValue.h"
#include "shared/SystemRoot.h"

// The privileged-helper installer: checks the daemon that ships beside the
// application, copies it into the system root and loads its job.
namespace orvane::servicemanagement {

inline constexpr const char* OrvaneServiceManagementErrorDomain = "OrvaneServiceManagementErrorDomain";

// Codes of OrvaneServiceManagementErrorDomain, one per kind of failure.
inline constexpr std::int64_t kErrorInvalidAuthorization = 1;
inline constexpr std::int64_t kErrorInvalidLabel = 2;
inline constexpr std::int64_t kErrorInvalidSystemRoot = 3;
inline constexpr std::int64_t kErrorHelperMissing = 4;
inline constexpr std::int64_t kErrorInvalidSignature = 5;
inline constexpr std::int64_t kErrorInvalidInfo = 6;
inline constexpr std::int64_t kErrorInvalidJobDescription = 7;
inline constexpr std::int64_t kErrorCopyFailed = 8;
inline constexpr std::int64_t kErrorLogFolderFailed = 9;
inline constexpr std::int64_t kErrorJobFileFailed = 10;
inline constexpr std::int64_t kErrorLoadFailed = 11;
inline constexpr std::int64_t kErrorNotAnswering = 12;
inline constexpr std::int64_t kErrorPackagedHelper = 13;

struct HelperInstallation {
    SystemRoot root;
    // The folder of the application executable; the daemon is <bundle>/<label>, signed as
    // <bundle>/<label>.sig.
    std::filesystem::path bundle;
    // The user the installation authorizes to connect.
    uid_t clientUid = 0;
    codesign::Requirement helperRequirement;
    // How long the loaded daemon has to accept a connection on its socket.
    std::chrono::milliseconds answerLimit = std::chrono::seconds(10);
};

// Installs or replaces the daemon `label` and starts it: the daemon must be
// signed as `helperRequirement` demands and carry `label` as its identifier.
// It is copied to <root>/Library/PrivilegedHelperTools/<label>, its job file
// <root>/Library/LaunchDaemons/<label>.plist is written from its embedded
// launchd list, a job already loaded under the label is unloaded first, and
// the call returns once the daemon accepts connections. Every failure is an
// error of OrvaneServiceManagementErrorDomain.
OptionalError blessHelper(const authorization::AuthorizationServices& services,
    authorization::AuthorizationRef auth, std::string_view label, const HelperInstallation& installation);

} // namespace orvane::servicemanagement
