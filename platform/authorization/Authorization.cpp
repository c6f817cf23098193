#include "platform/authorization/Authorization.h"

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/authorization/Polkit.h"
#include "shared/AtomicFile.h"
#include "shared/FileDescriptor.h"

namespace orvane::authorization {

// An external form is a 4-byte mark, 20 random bytes and an 8-byte FNV-1a
// hash of those 24, so that foreign bytes are recognised as such. The form is
// not a secret and not a proof: the policy database decides.
struct AuthorizationOpaqueRef {
    // A reference holds nothing but its form, so copying the 32 bytes to another process is enough
    // to make an equal reference there.
    AuthorizationExternalForm form;
};

namespace {

constexpr std::array<std::uint8_t, 4> kMark = { 'O', 'T', 'A', 'R' };
constexpr std::size_t kRandomLength = 20;
constexpr std::size_t kCheckOffset = kMark.size() + kRandomLength;

// Hashes the first 24 bytes and writes the result with the highest byte first, so the form reads
// the same on every machine: a hash of 0x0102030405060708 gives the bytes 1 to 8 in that order.
std::array<std::uint8_t, 8> checksum(const AuthorizationExternalForm& form)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::size_t i = 0; i < kCheckOffset; ++i)
        hash = (hash ^ form.bytes[i]) * 0x100000001b3ULL;
    std::array<std::uint8_t, 8> digest {};
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(hash >> (56 - 8 * i));
    return digest;
}

bool isWellFormed(const AuthorizationExternalForm& form)
{
    if (!std::equal(kMark.begin(), kMark.end(), form.bytes.begin()))
        return false;
    auto digest = checksum(form);
    return std::equal(form.bytes.begin() + kCheckOffset, form.bytes.end(), digest.begin());
}

bool isValid(AuthorizationRef authorization)
{
    return authorization && isWellFormed(authorization->form);
}

enum class Load { ok, missing, unreadable };

Load parseDatabase(const std::string& text, nlohmann::json& database)
{
    // With exceptions turned off, bad JSON comes back as a discarded value. A document without
    // "rights" is accepted and gets an empty object, but one where "rights" is a list, for
    // example, counts as unreadable. After Load::ok callers can therefore use "rights" as an
    // object without testing it.
    database = nlohmann::json::parse(text, nullptr, false);
    if (database.is_discarded() || !database.is_object()) {
        database = nlohmann::json::object();
        return Load::unreadable;
    }
    if (!database.contains("rights"))
        database["rights"] = nlohmann::json::object();
    return database["rights"].is_object() ? Load::ok : Load::unreadable;
}

Load loadDatabase(const std::filesystem::path& path, nlohmann::json& database)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        database = nlohmann::json::object();
        return errno == ENOENT ? Load::missing : Load::unreadable;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return parseDatabase(text.str(), database);
}

// What tells one version of the database file from another.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};

    explicit FileIdentity(const struct stat& status)
        : device(status.st_dev)
        , inode(status.st_ino)
        , size(status.st_size)
        , modified(status.st_mtim)
        , changed(status.st_ctim)
    {
    }

    // The change time is compared too, because a program can set the modification time back after
    // a write. A file put in place by rename shows up by its inode.
    bool operator==(const FileIdentity& other) const
    {
        auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return device == other.device && inode == other.inode && size == other.size
            && same(modified, other.modified) && same(changed, other.changed);
    }
};

// Serialises writers of the database across processes.
class DatabaseLock {
public:
    // Waits until no other process holds the lock. It is taken on a file beside the database,
    // since the database itself is replaced on writing and a lock on the old file would not stop a
    // writer that opens the new one. On failure held() is false, and the caller must check it.
    explicit DatabaseLock(const std::filesystem::path& database)
    {
        auto lockPath = database;
        lockPath += ".lock";
        m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~DatabaseLock()
    {
        // Closing the descriptor also drops the lock. The lock file stays for the next writer.
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace

struct AuthorizationServices::ParsedDatabase {
    Load load = Load::missing;
    nlohmann::json database = nlohmann::json::object();
    // Empty unless the result was fit to be remembered; an empty identity equals no file, so it
    // can never match in the cache.
    std::optional<FileIdentity> identity;
};

namespace {

// What a check finds where the database cannot be read, shared by all.
std::shared_ptr<const AuthorizationServices::ParsedDatabase> notRead(Load load)
{
    static const auto missing = std::make_shared<const AuthorizationServices::ParsedDatabase>();
    static const auto unreadable = [] {
        auto parsed = std::make_shared<AuthorizationServices::ParsedDatabase>();
        parsed->load = Load::unreadable;
        return std::shared_ptr<const AuthorizationServices::ParsedDatabase>(std::move(parsed));
    }();
    return load == Load::missing ? missing : unreadable;
}

} // namespace

// Returns a snapshot that stays valid for the caller even if another thread replaces the cache
// meanwhile. It is never null: failures give a shared result with the matching load state.
std::shared_ptr<const AuthorizationServices::ParsedDatabase> AuthorizationServices::readDatabase() const
{
    FileDescriptor file(::open(m_databasePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return notRead(errno == ENOENT ? Load::missing : Load::unreadable);
    struct stat status { };
    if (::fstat(file.get(), &status) != 0)
        return notRead(Load::unreadable);
    // Taken from the open descriptor and not from the path, so it describes the very file that is
    // read below, even if the path is given a new file in between.
    const FileIdentity identity(status);
    {
        // The mutex covers only the look at the cache, not reading and parsing. Two threads may
        // thus parse the same file at once; both results are good and the later one is kept.
        std::lock_guard lock(m_cacheMutex);
        if (m_cache && m_cache->identity == identity)
            return m_cache;
    }
    std::string text;
    if (!readAll(file.get(), text))
        return notRead(Load::unreadable);
    auto parsed = std::make_shared<ParsedDatabase>();
    parsed->load = parseDatabase(text, parsed->database);
    // Only a file read whole is remembered, and only while it stays as it was
    // read. File times move in clock ticks, so a file changed within the last
    // second could change again without a new time; it is not remembered yet.
    struct stat after { };
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Whole seconds are compared: a file changed at second 100 is not remembered at 101, but is
    // from 102 on.
    const bool settled = status.st_mtim.tv_sec + 1 < now.tv_sec && status.st_ctim.tv_sec + 1 < now.tv_sec;
    // The second look catches a write that happened during the read, when the text could be part
    // old and part new.
    if (settled && ::fstat(file.get(), &after) == 0 && FileIdentity(after) == identity) {
        parsed->identity = identity;
        std::lock_guard lock(m_cacheMutex);
        m_cache = parsed;
    }
    return parsed;
}

AuthorizationServices::AuthorizationServices(
    SystemRoot root, DefaultRuleLookup defaultRule, Backends backends)
    : m_root(std::move(root))
    , m_databasePath(m_root.resolve(paths::policyDatabase))
    , m_defaultRule(std::move(defaultRule))
    , m_backends(backends)
{
}

std::filesystem::path AuthorizationServices::databasePath() const
{
    return m_databasePath;
}

// On success the caller owns the reference and must hand it to free. The mark and random bytes are
// written before the checksum, which covers both.
OSStatus AuthorizationServices::create(AuthorizationRef* authorization) const
{
    if (!authorization)
        return paramErr;
    auto* reference = new AuthorizationOpaqueRef;
    std::copy(kMark.begin(), kMark.end(), reference->form.bytes.begin());
    std::uint8_t* random = reference->form.bytes.data() + kMark.size();
    std::size_t filled = 0;
    while (filled < kRandomLength) {
        // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from where it stopped. Other errors release the half-made reference.
        ssize_t got = ::getrandom(random + filled, kRandomLength - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            delete reference;
            *authorization = nullptr;
            return errAuthorizationInternal;
        }
        filled += static_cast<std::size_t>(got);
    }
    auto digest = checksum(reference->form);
    std::copy_n(digest.begin(), reference->form.bytes.size() - kCheckOffset,
        reference->form.bytes.begin() + kCheckOffset);
    *authorization = reference;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationServices::makeExternalForm(
    AuthorizationRef authorization, AuthorizationExternalForm* externalForm) const
{
    if (!externalForm)
        return paramErr;
    if (!isValid(authorization))
        return errAuthorizationInvalidRef;
    *externalForm = authorization->form;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationServices::createFromExternalForm(
    const AuthorizationExternalForm& externalForm, AuthorizationRef* authorization) const
{
    if (!authorization)
        return paramErr;
    *authorization = nullptr;
    if (!isWellFormed(externalForm))
        return errAuthorizationInvalidRef;
    *authorization = new AuthorizationOpaqueRef { externalForm };
    return errAuthorizationSuccess;
}

// After success the pointer is dead and must not be passed to any call again, since even the
// validity test reads the memory behind it.
OSStatus AuthorizationServices::free(AuthorizationRef authorization, AuthorizationFlags) const
{
    if (!isValid(authorization))
        return errAuthorizationInvalidRef;
    delete authorization;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationServices::rightGet(std::string_view right, nlohmann::json* definition) const
{
    if (m_backends == Backends::host) {
        if (definition)
            *definition = { { "rule", "polkit" } };
        return right.empty() ? errAuthorizationDenied : errAuthorizationSuccess;
    }
    const auto parsed = readDatabase();
    switch (parsed->load) {
    case Load::unreadable:
        return errAuthorizationInternal;
    case Load::missing:
        return errAuthorizationDenied;
    case Load::ok:
        break;
    }
    const auto& rights = parsed->database.at("rights");
    auto entry = rights.find(std::string(right));
    if (entry == rights.end())
        return errAuthorizationDenied;
    if (definition)
        *definition = *entry;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationServices::rightSet(AuthorizationRef authorization, std::string_view right,
    const nlohmann::json& rule, std::string_view description, std::string_view table) const
{
    if (!isValid(authorization))
        return errAuthorizationInvalidRef;
    if (right.empty() || !rule.is_string())
        return paramErr;
    // The package installed the host's rights; nobody changes them here.
    if (m_backends == Backends::host)
        return errAuthorizationSuccess;
    const auto path = databasePath();
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    DatabaseLock lock(path);
    if (!lock.held())
        return errAuthorizationInternal;
    nlohmann::json database;
    // A database that cannot be read is never replaced: its rights would be lost.
    if (loadDatabase(path, database) == Load::unreadable)
        return errAuthorizationInternal;
    database["rights"][std::string(right)]
        = { { "rule", rule }, { "description", description }, { "table", table } };
    if (!replaceFileAtomically(path, database.dump(2) + "\n", 0644))
        return errAuthorizationInternal;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationServices::copyRights(AuthorizationRef authorization,
    const std::vector<std::string>& rights, AuthorizationFlags flags, const Subject* subject,
    RefusalCause* cause) const
{
    if (cause)
        *cause = RefusalCause::unstated;
    if (!isValid(authorization))
        return errAuthorizationInvalidRef;
    if (rights.empty())
        return errAuthorizationSuccess;
    if (m_backends == Backends::host) {
        if (!subject)
            return errAuthorizationDenied;
        for (const auto& right : rights) {
            auto verdict = polkit::checkAuthorization(
                right, *subject, (flags & kAuthorizationFlagInteractionAllowed) != 0);
            if (verdict.status != errAuthorizationSuccess) {
                if (cause)
                    *cause = verdict.cause;
                return verdict.status;
            }
        }
        return errAuthorizationSuccess;
    }
    const auto parsed = readDatabase();
    // Fail closed when the database exists but cannot be read.
    if (parsed->load == Load::unreadable)
        return errAuthorizationDenied;
    static const nlohmann::json none = nlohmann::json::object();
    const auto& defined = parsed->load == Load::ok ? parsed->database.at("rights") : none;
    for (const auto& right : rights) {
        std::optional<std::string> rule;
        auto entry = defined.find(right);
        if (entry != defined.end()) {
            if (entry->is_object() && entry->contains("rule") && (*entry)["rule"].is_string())
                rule = (*entry)["rule"].get<std::string>();
        } else if (m_defaultRule) {
            rule = m_defaultRule(right);
        }
        // A rule that asks for a password finds nobody to ask: the stand-in has no authentication agent.
        if (rule && rule->starts_with("authenticate-"))
            return errAuthorizationInteractionNotAllowed;
        if (rule != "allow")
            return errAuthorizationDenied;
    }
    return errAuthorizationSuccess;
}

} // namespace orvane::authorization
