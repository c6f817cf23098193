#pragma once

#include <filesystem>

#include <sys/types.h>

#include "platform/codesign/CodeSign.h"

namespace orvane::codesign::detail {

// Verifies the bytes behind `fd` (read from its start) against the signature
// file `signatureFile`.
Expected<void> verifyOpenFile(
    int fd, const std::filesystem::path& signatureFile, const Requirement& requirement);

// How the peer check takes hold of the peer process.
enum class PidfdSource {
    PeerOption, // SO_PEERPIDFD; pidfd_open only where the kernel lacks it
    PidfdOpen, // always pidfd_open with the start-time comparison
};

Expected<std::shared_ptr<CheckedPeer>> checkPeer(int connectedSocket, uid_t authorizedUid,
    const Requirement& requirement, PidfdSource source, const std::filesystem::path& verifier = {});

} // namespace orvane::codesign::detail
