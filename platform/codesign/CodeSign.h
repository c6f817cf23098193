#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Expected.h"

namespace orvane::codesign {

// What a signature must satisfy: made by the anchor key for this identifier
// and this team.
struct Requirement {
    std::vector<std::uint8_t> anchorPublicKey; // raw 32-byte Ed25519 public key
    std::string identifier;
    std::string teamIdentifier;
};

// Checks the detached signature beside `executable` ("<executable>.sig"):
// Ed25519 by the anchor over the file's SHA-256, the identifier and the team.
// The value is always true; every refusal is a failure with its reason.
Expected<bool> verifyFile(const std::filesystem::path& executable, const Requirement& requirement);

// Decides whether the process at the other end of a connected AF_UNIX stream
// socket may issue commands: its uid is `authorizedUid` or root, its running
// executable satisfies `requirement`, it is neither traced nor started with a
// loader override, and it is still the process that connected once all this
// is known. The value is always true; every refusal (including any failed
// system call or unreadable /proc entry) is a failure with its reason.
// Nothing is remembered between calls.
// With `verifier`, the signature itself is checked by that program (see
// runVerifier) in a process of its own, so the caller never loads the crypto
// library's tables: a long-lived daemon stays small.
Expected<bool> checkPeer(int connectedSocket, uid_t authorizedUid, const Requirement& requirement,
    const std::filesystem::path& verifier = {});

// The verifier's side: `arguments` are what checkPeer passes after the
// program name (kVerifierArgument first); the file to verify is standard
// input. Prints the answer for checkPeer and returns the exit status.
inline constexpr const char* kVerifierArgument = "--verify-signature";
int runVerifier(const std::vector<std::string>& arguments);

} // namespace orvane::codesign
