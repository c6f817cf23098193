#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "shared/Backends.h"
#include "shared/SystemRoot.h"

// References with a 32-byte external form, and the judge of the rights: on
// the stand-ins a policy database kept as one JSON file under the system
// root, on the host polkit.
namespace orvane::authorization {

using OSStatus = std::int32_t;
inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationInternal = -60008;
inline constexpr OSStatus paramErr = -50;

using AuthorizationFlags = std::uint32_t;
inline constexpr AuthorizationFlags kAuthorizationFlagDefaults = 0;
inline constexpr AuthorizationFlags kAuthorizationFlagInteractionAllowed = 1;
inline constexpr AuthorizationFlags kAuthorizationFlagExtendRights = 2;

inline constexpr std::size_t kAuthorizationExternalFormLength = 32;
struct AuthorizationExternalForm {
    std::array<std::uint8_t, kAuthorizationExternalFormLength> bytes {};
};

// An opaque reference; only this layer makes and frees them.
struct AuthorizationOpaqueRef;
using AuthorizationRef = AuthorizationOpaqueRef*;

// The rule a right gets when the database does not define it, or none.
using DefaultRuleLookup = std::function<std::optional<std::string>(std::string_view right)>;

// The process that asks for a right, held through its pidfd so that a pid
// used again by another process never borrows its answer.
struct Subject {
    int pidfd = -1;
    pid_t pid = 0;
    uid_t uid = 0;
};

// What the judge knows of a refusal beyond its status.
enum class RefusalCause : std::uint8_t {
    unstated,
    outsideActiveSession, // the client runs in no active session of a seat
};

class AuthorizationServices {
public:
    explicit AuthorizationServices(
        SystemRoot root, DefaultRuleLookup defaultRule = {}, Backends backends = Backends::standIns);

    OSStatus create(AuthorizationRef* authorization) const;
    OSStatus makeExternalForm(AuthorizationRef authorization, AuthorizationExternalForm* externalForm) const;
    OSStatus createFromExternalForm(
        const AuthorizationExternalForm& externalForm, AuthorizationRef* authorization) const;
    OSStatus free(AuthorizationRef authorization, AuthorizationFlags flags) const;

    // errAuthorizationDenied when the right is not defined. On the host the
    // rights are the installed polkit actions: defined, and not stored here.
    OSStatus rightGet(std::string_view right, nlohmann::json* definition) const;
    OSStatus rightSet(AuthorizationRef authorization, std::string_view right, const nlohmann::json& rule,
        std::string_view description, std::string_view table) const;
    // Granted when every right's rule is "allow"; a rule that asks for a
    // password ("authenticate-…") has nobody to ask here and is
    // errAuthorizationInteractionNotAllowed; "deny" and any other rule
    // refuse. On the host polkit decides each right for `subject`, and
    // without a subject nothing is granted; `cause`, where given, says why
    // polkit refused.
    OSStatus copyRights(AuthorizationRef authorization, const std::vector<std::string>& rights,
        AuthorizationFlags flags, const Subject* subject = nullptr, RefusalCause* cause = nullptr) const;
    // True where the judge asks about each user itself (polkit), so that any
    // user whom the socket lets connect may ask.
    bool judgesEachUser() const { return m_backends == Backends::host; }

    std::filesystem::path databasePath() const;

    struct ParsedDatabase;

private:
    // The database as last parsed, kept while its file stays the same one
    // (device, inode, size, times), so that a check does not parse it again.
    std::shared_ptr<const ParsedDatabase> readDatabase() const;

    SystemRoot m_root;
    std::filesystem::path m_databasePath;
    DefaultRuleLookup m_defaultRule;
    Backends m_backends;
    mutable std::mutex m_cacheMutex;
    mutable std::shared_ptr<const ParsedDatabase> m_cache;
};

} // namespace orvane::authorization
