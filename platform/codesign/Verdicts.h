#pragma once

#include <filesystem>
#include <optional>
#include <tuple>

#include <sys/types.h>

#include "platform/codesign/CodeSign.h"

// What the peer check remembers of the images it has verified, and the
// verifier process it hands a signature check to.
namespace orvane::codesign::detail {

// An image and its signature file, as they are now; any change makes a new key.
using ImageKey
    = std::tuple<dev_t, ino_t, off_t, long long, long long, dev_t, ino_t, off_t, long long, long long>;

void remember(const ImageKey& key, const Expected<void>& verdict);
std::optional<Expected<void>> rememberedVerdict(const ImageKey& key);

// A few verifier slots; a check waits for one only so long. False when none
// came free in time.
bool acquireVerifierSlot();
void releaseVerifierSlot();

// Runs the verifier program on the peer's image (its standard input) and
// reads its answer: "1", or "0" and the reason, or "2" and why it could not check.
Expected<void> verifyInVerifier(const std::filesystem::path& verifier, int image,
    const std::filesystem::path& signature, const Requirement& requirement);

} // namespace orvane::codesign::detail
