#include "helper/HelperTool.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "helper/AgentListing.h"
#include "platform/log/DaemonLog.h"
#include "platform/process/Process.h"
#include "rights/Common.h"
#include "shared/AtomicFile.h"
#include "shared/FileDescriptor.h"
#include "shared/InternalCheck.h"
#include "shared/RootOwned.h"
#include "shared/ShellWords.h"
#include "shared/SuiteConfig.h"
#include "shared/Utf8.h"

namespace orvane {

using authorization::AuthorizationExternalForm;
using authorization::AuthorizationRef;
using authorization::errAuthorizationSuccess;

namespace {

// Our own domain for programs that could not be started at all.
constexpr const char* kHelperErrorDomain = "OrvaneHelperErrorDomain";
constexpr std::int64_t kCannotStartProgram = 1;

// The system's own error codes do not fit here, since the program never ran and so has no exit
// status; the reason travels as text instead.
ErrorValue cannotStart(const std::string& program, const std::string& why)
{
    return { kHelperErrorDomain, kCannotStartProgram, "Could not start " + program + ": " + why };
}

// An accepted peer, held for as long as its connection lives.
class CheckedClient final : public xpc::Peer {
public:
    CheckedClient(std::shared_ptr<codesign::CheckedPeer> process, uid_t uid)
        : m_process(std::move(process))
        , m_uid(uid)
    {
    }
    pid_t pid() const override { return m_process->pid(); }
    int pidfd() const override { return m_process->pidfd(); }
    const codesign::CheckedPeer& process() const { return *m_process; }
    authorization::Subject subject() const { return { pidfd(), pid(), m_uid }; }

private:
    std::shared_ptr<codesign::CheckedPeer> m_process;
    uid_t m_uid;
};

constexpr std::int64_t kUnsafeScript = 2;

std::string scriptIn(const std::string& folder, std::string_view name)
{
    return (std::filesystem::path(folder) / name).string();
}

// A script runs as root only if nobody but root (or the daemon's own user)
// can change it or any folder above it; a sticky folder of root's counts.
// The answer is the real path to run, so no link can be swapped afterwards.
Expected<std::string> safeScript(const std::string& script)
{
    using Result = Expected<std::string>;
    const auto refuse = [&](const std::string& why) {
        return Result::failure("The script " + script + " is not run: " + why);
    };
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(script.c_str(), nullptr), &std::free);
    if (!real)
        return refuse(std::strerror(errno));
    const std::string path = real.get();
    if (auto safe = onlyRootCanChange(path, ::geteuid()); !safe)
        return refuse(safe.error());
    return path;
}

// The application's root command lines start with sudo, which a system
// without it lacks. The daemon already runs them as root, so there sudo
// means the program itself, found on the path as sudo would find it; an
// option of sudo's is refused rather than taken for the program.
constexpr std::string_view kSudoWhereAbsent
    = "command -v sudo >/dev/null 2>&1 || sudo() { "
      "[ \"${1-}\" != -- ] || shift; case ${1-} in \"\" | -*) "
      "echo 'sudo: the helper runs a program as root, without options' >&2; "
      "return 1 ;; esac; env -- \"$@\"; }\n";

std::vector<std::string> shellArguments(const std::string& command)
{
    return { "-c", std::string(kSudoWhereAbsent) + command };
}

ErrorValue unsafeScript(const std::string& why)
{
    return { kHelperErrorDomain, kUnsafeScript, why };
}

// Non-empty output that is valid UTF-8, else none.
std::optional<std::string> outputText(std::string output)
{
    // Empty output and output that is not UTF-8 both become "no text", so callers cannot tell them
    // apart from the result.
    if (output.empty() || !isValidUtf8(output))
        return std::nullopt;
    return output;
}

} // namespace

HelperTool::HelperTool(Options options)
    : m_options(std::move(options))
    , m_authorization(
          m_options.root, [](std::string_view right) { return Common::defaultRuleForRight(right); },
          m_options.backends)
{
    xpc::Listener::Options listenerOptions;
    listenerOptions.socketPath = m_options.root.resolve(paths::helperSocket);
    listenerOptions.clientUid = m_options.clientUid;
    listenerOptions.log = [this](const std::string& text) { log(text); };
    m_listener = std::make_unique<xpc::Listener>(std::move(listenerOptions));
    m_listener->setDelegate(this);
    // On the host the daemon's lines go to the journal, and the log folder
    // would be a folder at the file system's root that nothing writes in.
    if (m_options.backends != Backends::host)
        prepareLogFolder();
}

void HelperTool::log(std::string_view text) const
{
    if (m_options.log)
        m_options.log(text);
}

// Creates the log folder one step at a time, each relative to the descriptor of the folder before
// it, then sets owner and mode through the last descriptor. A failure is logged and ends the work
// here, but the daemon still starts.
void HelperTool::prepareLogFolder() const
{
    // Every step from the system root is opened without following a link, so
    // a link that a user left in the way never makes root change its target.
    std::string_view rest = paths::logFolder;
    FileDescriptor folder(::open(m_options.root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    bool existed = true;
    while (folder.get() >= 0 && !rest.empty()) {
        // For "/a/b" the first round takes "a" and leaves "/b", the second takes "b" and leaves
        // nothing. Slashes go first so that a name is never empty in between.
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
        const std::string name(rest.substr(0, rest.find('/')));
        rest.remove_prefix(name.size());
        // mkdirat returns 0 only when it made the folder, so existed is true after a failure.
        // EEXIST is the one failure to carry on from; the open below then decides whether the
        // entry is a real folder and not a link.
        existed = ::mkdirat(folder.get(), name.c_str(), 0755) != 0;
        if (existed && errno != EEXIST)
            return log("Failed to create Log Directory: " + describe(ErrorValue::posix(errno)));
        folder = FileDescriptor(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A failed open of the last step is left to the check after the loop, where the message
        // depends on whether the folder was already there.
        if (folder.get() < 0 && !rest.empty())
            return log("Failed to create Log Directory: " + describe(ErrorValue::posix(errno)));
    }
    const std::string failure
        = existed ? "Log Directory Attributes Error: " : "Failed to create Log Directory: ";
    if (folder.get() < 0)
        return log(failure + describe(ErrorValue::posix(errno)));
    // A folder that was there before the installation becomes the daemon's own.
    struct stat info { };
    if (::fstat(folder.get(), &info) != 0)
        return log(failure + describe(ErrorValue::posix(errno)));
    // A group of -1 leaves the group as it is. The call is skipped when the owner is already
    // right.
    if (info.st_uid != ::geteuid() && ::fchown(folder.get(), ::geteuid(), static_cast<gid_t>(-1)) != 0)
        return log(failure + describe(ErrorValue::posix(errno)));
    // The mode given to mkdirat is cut by the umask, and an older folder may have any mode, so it
    // is set outright here.
    if (::fchmod(folder.get(), 0755) != 0)
        log(failure + describe(ErrorValue::posix(errno)));
}

// Takes the first passed socket that the listener accepts and leaves the others unused. A refused
// one is logged and the next is tried; when none is left, the daemon binds its own. Nothing is
// accepted before resume.
void HelperTool::run(std::vector<FileDescriptor> passedSockets)
{
    bool listening = false;
    for (auto& socket : passedSockets) {
        if (listening)
            break;
        auto taken = m_listener->listenOn(std::move(socket));
        if (!taken)
            log("Refusing the passed socket: " + taken.error());
        listening = bool(taken);
    }
    // Started directly, or handed something that is not our socket: our own socket.
    if (!listening) {
        if (auto bound = m_listener->bind(); !bound) {
            log("Cannot listen: " + bound.error());
            return;
        }
    }
    m_listener->resume();
}

std::shared_ptr<xpc::Peer> HelperTool::shouldAcceptNewConnection(xpc::Listener& listener, int peerSocket)
{
    ORVANE_CHECK(&listener == m_listener.get(), "listener == self.listener");
    ORVANE_CHECK(peerSocket >= 0, "newConnection != nil");
    if (&listener != m_listener.get() || peerSocket < 0)
        return nullptr;
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(peerSocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0
        || length != sizeof credentials)
        return nullptr;
    // Where polkit judges each user, the socket's group says who may connect;
    // elsewhere only the user the installation authorized (or root) may.
    const uid_t authorizedUid = m_authorization.judgesEachUser() ? credentials.uid : m_options.clientUid;
    // The signature is checked by a fresh copy of this program, so that the
    // daemon itself never loads the crypto tables and stays small while idle.
    auto checked
        = codesign::checkPeer(peerSocket, authorizedUid, m_options.authorizedClient, "/proc/self/exe");
    if (!checked) {
        log("closing connection: " + checked.error() + " (pid " + std::to_string(credentials.pid) + ", uid "
            + std::to_string(credentials.uid) + ")");
        return nullptr;
    }
    return std::make_shared<CheckedClient>(std::move(*checked), credentials.uid);
}

bool HelperTool::serveRequest(const xpc::Peer& peer, wire::Request request, const Send& send)
{
    const auto& row = commandRow(request.operation());
    if (needsRight(row.operation)) {
        const auto& client = static_cast<const CheckedClient&>(peer);
        // Code loaded since the connection was accepted ends it, unanswered.
        if (!client.process().recheck())
            return false;
        if (auto error = checkAuthorization(wire::authOf(request), row.selector, client.subject())) {
            log(std::string(row.selector) + " refused: " + describe(error));
            if (auto refusal = wire::refusalReply(request, std::move(*error)))
                send(std::move(*refusal));
            return true;
        }
    }
    if (auto* exec = std::get_if<wire::ExecShellCommandArgs>(&request.arguments)) {
        streamShellCommand(request.id, exec->command, send);
        return true;
    }
    wire::dispatch(std::move(request), *this, send);
    return true;
}

void HelperTool::streamShellCommand(std::uint64_t id, const std::string& command, const Send& send) const
{
    // Output up to one part's size goes in the reply itself, as always; more
    // is sent in parts while the shell runs, checked as it goes, so that it is
    // never held whole here. Once it proves not to be UTF-8 the rest is only
    // read, and the reply says there is no text.
    std::string pending;
    Utf8Validator utf8;
    bool parted = false;
    bool valid = true;
    auto result = process::run("/bin/sh", shellArguments(command), [&](std::string_view piece) {
        if (!valid)
            return;
        if (!utf8.feed(piece)) {
            valid = false;
            pending = std::string();
            return;
        }
        if (pending.empty())
            pending.reserve(wire::kOutputPartSize + piece.size());
        pending.append(piece);
        if (pending.size() >= wire::kOutputPartSize) {
            send(wire::Reply { id, { std::exchange(pending, std::string()) }, std::nullopt, true });
            parted = true;
        }
    });
    if (!result)
        return send(wire::Reply { id, { std::monostate() }, cannotStart("/bin/sh", result.error()) });
    const bool text = valid && utf8.complete() && (parted || !pending.empty());
    send(wire::Reply { id,
        { text ? wire::ReplyValue(std::move(pending)) : wire::ReplyValue(std::monostate()) }, std::nullopt });
}

OptionalError HelperTool::checkAuthorization(
    const AuthToken& auth, std::string_view command, const authorization::Subject& subject) const
{
    ORVANE_CHECK(!command.empty(), "command != nil");
    if (!auth || auth->size() != kAuthorizationTokenSize)
        return ErrorValue::osStatus(authorization::paramErr);

    AuthorizationExternalForm form;
    std::copy(auth->begin(), auth->end(), form.bytes.begin());
    AuthorizationRef reference = nullptr;
    auto status = m_authorization.createFromExternalForm(form, &reference);
    if (status != errAuthorizationSuccess)
        return ErrorValue::osStatus(status);

    auto right = Common::authorizationRightForCommand(command);
    ORVANE_CHECK(right.has_value(), "oneRight.name != NULL");
    OptionalError result;
    if (!right) {
        result = ErrorValue::osStatus(authorization::errAuthorizationDenied);
    } else {
        auto cause = authorization::RefusalCause::unstated;
        status = m_authorization.copyRights(reference, { *right },
            authorization::kAuthorizationFlagInteractionAllowed
                | authorization::kAuthorizationFlagExtendRights,
            &subject, &cause);
        if (status != errAuthorizationSuccess)
            result = cause == authorization::RefusalCause::outsideActiveSession
                ? ErrorValue::osStatus(status, kRefusedOutsideActiveSession)
                : ErrorValue::osStatus(status);
    }
    auto junk = m_authorization.free(reference, authorization::kAuthorizationFlagDefaults);
    ORVANE_CHECK(junk == errAuthorizationSuccess, "junk == errAuthorizationSuccess");
    return result;
}

void HelperTool::connectWithEndpointReply(EndpointReply reply)
{
    reply(m_listener->endpoint());
}

void HelperTool::getVersionWithReply(VersionReply reply)
{
    reply(m_options.bundleVersion);
}

// Replies exactly once on each path, with one status per name. If the script is refused or cannot
// start, all statuses are 0 and the error says why. The script gets the folder as its first
// argument and the start flags after it.
void HelperTool::loadAgentsWithPath(
    std::string path, Strings names, Strings startFlags, AuthToken, StatusReply reply)
{
    StatusArray statuses(names.size(), 0);
    const std::string script = scriptIn(path, "loadAgents.sh");
    auto safe = safeScript(script);
    if (!safe)
        return reply(std::move(statuses), unsafeScript(safe.error()));
    Strings arguments { path };
    arguments.insert(arguments.end(), startFlags.begin(), startFlags.end());
    // Runs the resolved path that was checked, not the one the client named; the messages keep the
    // client's path.
    auto result = process::run(*safe, arguments);
    if (!result)
        return reply(std::move(statuses), cannotStart(script, result.error()));

    if (auto text = outputText(std::move(result->output)))
        statuses = statusesFromListing(*text, names);
    OptionalError error;
    // Exit status 2 is the only one that becomes an error. The statuses read from the output are
    // sent with it all the same.
    if (result->exitStatus == 2) {
        error = ErrorValue::posix(2);
        log("executed loadAgents.sh : Failed with Error " + describe(error));
    } else {
        log("executed loadAgents.sh : Succeeded");
    }
    reply(std::move(statuses), std::move(error));
}

// Unlike loading, any exit status other than 0 is sent back as an error. The log line holds the
// status and output when there is output, the status alone when the script failed silently, and
// otherwise reports success.
void HelperTool::unloadAgents(std::string path, AuthToken, ErrorReply reply)
{
    const std::string script = scriptIn(path, "unloadAgents.sh");
    auto safe = safeScript(script);
    if (!safe)
        return reply(unsafeScript(safe.error()));
    auto result = process::run(*safe, {});
    if (!result)
        return reply(cannotStart(script, result.error()));

    const int status = result->exitStatus;
    OptionalError error;
    if (status != 0)
        error = ErrorValue::posix(status);
    if (!result->output.empty()) {
        // Output that is not UTF-8 leaves the line without its text.
        std::string text = isValidUtf8(result->output) ? result->output : std::string();
        log("executed unloadAgents.sh : [" + std::to_string(status) + "] " + text);
    } else if (status != 0) {
        log("executed unloadAgents.sh : [" + std::to_string(status) + "]");
    } else {
        log("executed unloadAgents.sh : Succeeded");
    }
    reply(std::move(error));
}

// The reply waits until the script has ended. Its output may be any bytes, so it is turned into
// printable text by log::describeBytes before it is logged.
void HelperTool::uninstall(std::string path, AuthToken, ErrorReply withReply)
{
    log("uninstalling...");
    const std::string script = scriptIn(path, "Uninstall.sh");
    auto safe = safeScript(script);
    if (!safe)
        return withReply(unsafeScript(safe.error()));
    auto result = process::run(*safe, { path });
    if (!result)
        return withReply(cannotStart(script, result.error()));
    if (!result->output.empty())
        log(log::describeBytes(result->output));
    log("exit code: " + std::to_string(result->exitStatus));
    withReply(result->exitStatus != 0 ? OptionalError(ErrorValue::posix(result->exitStatus)) : std::nullopt);
}

// The status of the pipeline is that of grep: 1 means that no line matched, which is a normal
// answer with all statuses 0, and 2 is a real failure. A label without the searched prefix gets 0
// even if launchd lists it.
void HelperTool::checkAgentStatusWithNames(Strings names, AuthToken, StatusReply reply)
{
    StatusArray statuses(names.size(), 0);
    auto result = process::run("/bin/sh", { "-c", "launchctl list | grep com.kestrum.orvane." });
    if (!result)
        return reply(std::move(statuses), cannotStart("/bin/sh", result.error()));
    if (auto text = outputText(std::move(result->output)))
        statuses = statusesFromListing(*text, names);
    reply(std::move(statuses), result->exitStatus == 2 ? OptionalError(ErrorValue::posix(2)) : std::nullopt);
}

void HelperTool::setUseClientCertificates(bool flag, AuthToken, ErrorReply replay)
{
    setUseClientCertificates(flag);
    replay(std::nullopt);
}

void HelperTool::execShellCommand(std::string command, AuthToken, OutputReply replay)
{
    auto result = process::run("/bin/sh", shellArguments(command));
    if (!result)
        return replay(std::nullopt, cannotStart("/bin/sh", result.error()));
    replay(outputText(std::move(result->output)), std::nullopt);
}

void HelperTool::unloadHelperWithAuth(AuthToken)
{
    // On the host the package's service runs the daemon and its socket stays,
    // so that the next client starts it again.
    const std::string command = m_options.backends == Backends::host
        ? "systemctl stop --no-block " + std::string(paths::serviceName) + ".service"
        : "launchctl unload "
            + (m_options.root.isDefault() ? std::string(paths::helperJob)
                                          : shellWord(m_options.root.resolve(paths::helperJob).string()));
    auto started = process::startDetached("/bin/sh", { "-c", command });
    if (!started)
        log("Cannot unload: " + started.error());
}

std::optional<nlohmann::json> HelperTool::readConfig() const
{
    return readSuiteConfig(m_options.root.resolve(paths::suiteConfig));
}

void HelperTool::saveConfig(const nlohmann::json& document) const
{
    std::string text;
    // dump throws when a string in the document is not valid UTF-8. The text is built in full
    // before the file is touched, so the old file then stays as it was.
    try {
        text = document.dump(4) + "\n";
    } catch (const nlohmann::json::exception& e) {
        log(std::string("Cannot write config.json: ") + e.what());
        return;
    }
    auto saved = replaceFileAtomically(m_options.root.resolve(paths::suiteConfig), text);
    if (!saved)
        log("Cannot write config.json: " + saved.error());
}

// Changes one key and writes the rest back: {"Client": {}} with true becomes {"Client":
// {"UseClientCertificates": true}}. Without a readable document nothing is written, and a document
// without a "Client" object is saved with its content unchanged, so no such object is created
// here.
void HelperTool::setUseClientCertificates(bool flag) const
{
    auto document = readConfig();
    if (!document)
        return;
    if (document->is_object()) {
        auto client = document->find("Client");
        if (client != document->end() && client->is_object())
            (*client)["UseClientCertificates"] = flag;
    }
    saveConfig(*document);
}

} // namespace orvane
