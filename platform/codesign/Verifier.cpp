#include "platform/codesign/CodeSign.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/codesign/CodeSignDetail.h"
#include "platform/codesign/CryptoLibrary.h"
#include "platform/codesign/SignatureFile.h"
#include "shared/PlainFile.h"

namespace orvane::codesign {

namespace {

// A signature file is a few hundred bytes; anything large is not one.
constexpr std::size_t kMaxSignatureFileSize = 4096;

using Result = Expected<void>;

// Reads errno, so it has to come right after the failed call, before another call can change it.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

Expected<std::string> readSignatureFile(const std::filesystem::path& path)
{
    using Text = Expected<std::string>;
    auto file = openPlainFile(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file.failure == PlainFile::Failure::open)
        return Text::failure(systemError("cannot open the signature " + path.string()));
    if (file.failure == PlainFile::Failure::examine)
        return Text::failure(systemError("cannot examine the signature " + path.string()));
    if (!file)
        return Text::failure("the signature " + path.string() + " is not a regular file");

    std::string text;
    if (!orvane::readAll(file.fd.get(), text, kMaxSignatureFileSize)) {
        return Text::failure(errno == EFBIG ? "the signature " + path.string() + " is too large"
                                            : systemError("cannot read the signature " + path.string()));
    }
    return text;
}

Result checkRequirement(const Requirement& requirement)
{
    // Checked ahead of the signature, because a key of another length would otherwise fail to load
    // later and be reported as a wrong signature.
    if (requirement.anchorPublicKey.size() != kPublicKeySize)
        return Result::failure("the requirement's anchor is not a 32-byte Ed25519 public key");
    if (!isValidName(requirement.identifier) || !isValidName(requirement.teamIdentifier))
        return Result::failure("the requirement has a malformed identifier or team");
    return {};
}

// The signed message is rebuilt from the parsed fields, not taken from the file's text. A field
// added to the signature file is therefore covered by the signature only if signedMessage takes it
// in.
Result checkSignedByAnchor(const SignatureFile& signature, const std::vector<std::uint8_t>& anchor,
    const std::filesystem::path& signatureFile)
{
    auto crypto = cryptoLibrary();
    if (!crypto)
        return Result::failure(crypto.error());
    const CryptoLibrary& c = **crypto;
    // The library's own free functions are the deleters, so each return below releases what was
    // made. A null result is not freed and is caught before its use.
    std::unique_ptr<EVP_PKEY, decltype(c.keyFree)> key(
        c.newRawPublicKey(EVP_PKEY_ED25519, nullptr, anchor.data(), anchor.size()), c.keyFree);
    std::unique_ptr<EVP_MD_CTX, decltype(c.digestContextFree)> context(
        c.digestContextNew(), c.digestContextFree);
    const std::string message
        = signedMessage(signature.identifier, signature.team, signature.size, signature.sha256);
    // Ed25519 takes no separate digest, hence the null arguments. The calls give 1 for success but
    // 0 or a negative number otherwise, so the result is compared with 1 and not taken as a truth
    // value.
    if (!key || !context || c.digestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || c.digestVerify(context.get(), signature.signature.data(), signature.signature.size(),
               reinterpret_cast<const unsigned char*>(message.data()), message.size())
            != 1)
        return Result::failure(signatureFile.string() + " is not signed by the anchor key");
    return {};
}

} // namespace

namespace detail {

// The descriptor stays the caller's and is not closed here. It should be of a regular file, since
// the size comparison means little for other kinds; verifyFile sees to that before it calls.
Expected<void> verifyOpenFile(
    int fd, const std::filesystem::path& signatureFile, const Requirement& requirement)
{
    if (auto valid = checkRequirement(requirement); !valid)
        return valid;
    auto text = readSignatureFile(signatureFile);
    if (!text)
        return Result::failure(text.error());
    auto signature = parseSignatureFile(*text);
    if (!signature)
        return Result::failure(signatureFile.string() + ": " + signature.error());

    // The anchor first: only then do the stated identifier and team mean anything.
    if (auto anchored = checkSignedByAnchor(*signature, requirement.anchorPublicKey, signatureFile);
        !anchored)
        return anchored;
    // One key can sign several programs, so a good signature does not yet tell which one this is:
    // a file signed as "a" fails a requirement for "b".
    if (signature->identifier != requirement.identifier)
        return Result::failure(signatureFile.string() + " is signed for the identifier \""
            + signature->identifier + "\", not \"" + requirement.identifier + "\"");
    if (signature->team != requirement.teamIdentifier)
        return Result::failure(signatureFile.string() + " is signed for the team \"" + signature->team
            + "\", not \"" + requirement.teamIdentifier + "\"");

    // Only a size the maker signed is ever hashed.
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return Result::failure(systemError("cannot examine the file"));
    // st_size is signed, so it is cast to compare like with like. With 1000 signed and 1001 found,
    // the check ends here without reading the contents.
    if (static_cast<std::uint64_t>(info.st_size) != signature->size)
        return Result::failure("the file's size differs from what " + signatureFile.string() + " signs");
    auto digest = sha256OfFile(fd);
    if (!digest)
        return Result::failure(digest.error());
    // Catches a change that keeps the length, which the size check cannot see.
    if (*digest != signature->sha256)
        return Result::failure("the file's contents differ from what " + signatureFile.string() + " signs");
    return {};
}

} // namespace detail

Expected<void> verifyFile(const std::filesystem::path& executable, const Requirement& requirement)
{
    auto file = openPlainFile(executable, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (file.failure == PlainFile::Failure::open)
        return Result::failure(systemError("cannot open " + executable.string()));
    if (file.failure == PlainFile::Failure::examine)
        return Result::failure(systemError("cannot examine " + executable.string()));
    if (!file)
        return Result::failure(executable.string() + " is not a regular file");
    return detail::verifyOpenFile(file.fd.get(), signatureFileFor(executable), requirement);
}

} // namespace orvane::codesign
