#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/codesign/MappedCode.h"
#include "shared/Expected.h"
#include "shared/FileDescriptor.h"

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
// Every refusal is a failure with its reason.
Expected<void> verifyFile(const std::filesystem::path& executable, const Requirement& requirement);

// A peer that passed checkPeer, held through its pidfd for as long as its
// connection lives.
class CheckedPeer {
public:
    CheckedPeer(pid_t pid, FileDescriptor pidfd, FileDescriptor procFolder,
        std::optional<unsigned long long> startTime, dev_t imageDevice, ino_t imageInode,
        std::vector<ExecutableMapping> checkedMappings);

    pid_t pid() const { return m_pid; }
    // Readable once the peer has exited.
    int pidfd() const { return m_pidfd.get(); }
    // The code in the peer once more: still the verified image, not traced,
    // no loader override, every executable mapping safe, and still alive.
    // Mappings already judged are not judged again.
    Expected<void> recheck() const;

private:
    pid_t m_pid;
    FileDescriptor m_pidfd;
    FileDescriptor m_procFolder;
    std::optional<unsigned long long> m_startTime;
    dev_t m_imageDevice;
    ino_t m_imageInode;
    // The peer's executable mappings as last found safe.
    mutable std::mutex m_mappingsMutex;
    mutable std::vector<ExecutableMapping> m_checkedMappings;
    // The kernel's list at the last recheck, kept so that its room is reused.
    mutable std::vector<ExecutableMapping> m_listedMappings;
};

// Decides whether the process at the other end of a connected AF_UNIX stream
// socket may issue commands: its uid is `authorizedUid` or root, its running
// executable satisfies `requirement`, it is neither traced nor started with a
// loader override, every executable mapping in it is that image or a file
// only root can change, and it is still the process that connected once all
// this is known. Every refusal (including any failed system call or
// unreadable /proc entry) is a failure with its reason.
// The verdict on an image is remembered by its device, inode, size and change
// time (and those of its signature file), so a relaunch is not hashed again.
// With `verifier`, the signature itself is checked by that program (see
// runVerifier) in a process of its own, so the caller never loads the crypto
// library's tables: a long-lived daemon stays small. At most a few verifiers
// run at once; a check that cannot finish in time refuses.
Expected<std::shared_ptr<CheckedPeer>> checkPeer(int connectedSocket, uid_t authorizedUid,
    const Requirement& requirement, const std::filesystem::path& verifier = {});

// Forgets every remembered verdict (for tests).
void forgetVerifiedImages();

// The verifier's side: `arguments` are what checkPeer passes after the
// program name (kVerifierArgument first); the file to verify is standard
// input. Prints the answer for checkPeer and returns the exit status.
inline constexpr const char* kVerifierArgument = "--verify-signature";
int runVerifier(const std::vector<std::string>& arguments);

} // namespace orvane::codesign
