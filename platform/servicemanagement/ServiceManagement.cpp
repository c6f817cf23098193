#include "platform/servicemanagement/ServiceManagement.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/process/Process.h"
#include "platform/servicemanagement/EmbeddedPlist.h"
#include "shared/AtomicFile.h"
#include "shared/FileDescriptor.h"
#include "shared/PlainFile.h"
#include "shared/PortableName.h"
#include "shared/Utf8.h"
#include "shared/WireCodec.h"

namespace orvane::servicemanagement {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLaunchctl = "/usr/bin/launchctl";
constexpr std::string_view kDefaultSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// Pause between connection attempts only; once connected, the wait for a reply sleeps in poll
// instead.
constexpr auto kAnswerPollInterval = std::chrono::milliseconds(20);

// The helpers below that return Expected give a bare reason; their callers put a sentence in front
// of it and choose the code here.
ErrorValue failure(std::int64_t code, std::string description)
{
    return { OrvaneServiceManagementErrorDomain, code, std::move(description) };
}

// The error number is passed by value because the allocations made while building the text may
// change errno.
std::string systemErrorText(const std::string& what, const fs::path& path, int error)
{
    return what + " " + path.string() + ": " + std::strerror(error);
}

// A label names files in the system's folders, so it is one plain file name.
bool isValidLabel(std::string_view label)
{
    return isPortableName(label) && label.front() != '.';
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    // write may take less than it is offered: if 600 of 1000 bytes go out, data moves on by 600
    // and 400 remain. An empty buffer succeeds without a call.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, since retrying without progress could loop forever.
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The daemon and its signature copied under temporary names into the folder
// where they are installed, so that every check runs on the very bytes that
// get installed and a rename puts each in place whole. Whatever is not
// committed is removed again.
class StagedHelper {
public:
    explicit StagedHelper(fs::path folder)
        : m_folder(std::move(folder))
    {
    }
    // Runs on every early return of blessHelper. The list holds just the names created and not yet
    // renamed, and m_dir is still open here because members are destroyed after this body.
    ~StagedHelper()
    {
        for (const auto& name : m_created)
            ::unlinkat(m_dir.get(), name.c_str(), 0);
    }
    // Two copies of the object would both remove the same files.
    StagedHelper(const StagedHelper&) = delete;
    StagedHelper& operator=(const StagedHelper&) = delete;

    // Must succeed before program() or commit() is used. If the second copy fails, the first is
    // already on the list and the destructor removes it.
    Expected<void> stage(const fs::path& program, const fs::path& signature, std::string_view label)
    {
        using Result = Expected<void>;
        std::error_code error;
        fs::create_directories(m_folder, error);
        if (error)
            return Result::failure("cannot create " + m_folder.string() + ": " + error.message());
        // Creating, renaming and removing all go through this descriptor, so they keep acting on
        // the same folder even if its path comes to name another one.
        m_dir.reset(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (m_dir.get() < 0)
            return Result::failure(systemErrorText("cannot open", m_folder, errno));

        std::random_device random;
        // For the label "a.b" and the number 7 the names are ".a.b.7.tmp" and ".a.b.7.tmp.sig".
        // Should the number repeat, the exclusive create in copy() fails rather than reuse a file.
        const std::string base = "." + std::string(label) + "." + std::to_string(random()) + ".tmp";
        // Messages name the installed file: the temporary name means nothing to the user.
        const fs::path installed = m_folder / std::string(label);
        if (auto copied = copy(program, base, installed, 0755); !copied)
            return copied;
        if (auto copied = copy(signature, base + ".sig", fs::path(installed.string() + ".sig"), 0644);
            !copied)
            return copied;
        // Set last, so a name here means that both copies are complete. commit() derives the
        // signature's name from it by adding ".sig".
        m_programName = base;
        return {};
    }

    // Names a file only between a successful stage() and commit(), which renames it away.
    fs::path program() const { return m_folder / m_programName; }

    // Program first: the job runs the program, and a later signature rename cannot leave a partial program.
    Expected<void> commit(std::string_view label)
    {
        using Result = Expected<void>;
        const std::string finalName(label);
        // The rename replaces an installed program in one step, so its name leads to either the
        // old file or the new one.
        if (::renameat(m_dir.get(), m_programName.c_str(), m_dir.get(), finalName.c_str()) != 0)
            return Result::failure(systemErrorText("cannot move into place", m_folder / finalName, errno));
        // Forgotten at once: if the signature's rename fails, the destructor removes only the
        // staged signature, and the new program stays installed.
        forget(m_programName);
        const std::string signatureName = m_programName + ".sig";
        if (::renameat(m_dir.get(), signatureName.c_str(), m_dir.get(), (finalName + ".sig").c_str()) != 0)
            return Result::failure(
                systemErrorText("cannot move into place", m_folder / (finalName + ".sig"), errno));
        // The destructor now has nothing left to remove. The folder is synced next because the
        // files' own syncs do not cover their new names.
        forget(signatureName);
        ::fsync(m_dir.get());
        return {};
    }

private:
    Expected<void> copy(const fs::path& source, const std::string& name, const fs::path& shown, mode_t mode)
    {
        using Result = Expected<void>;
        auto opened = openPlainFile(source, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (opened.failure == PlainFile::Failure::open)
            return Result::failure(systemErrorText("cannot open", source, errno));
        if (!opened)
            return Result::failure(source.string() + " is not a regular file");
        const FileDescriptor& in = opened.fd;

        FileDescriptor out(
            ::openat(m_dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0)
            return Result::failure(systemErrorText("cannot create", shown, errno));
        m_created.push_back(name);

        std::array<char, 64 * 1024> buffer;
        for (;;) {
            const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return Result::failure(systemErrorText("cannot read", source, errno));
            if (got == 0)
                break;
            if (!writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got)))
                return Result::failure(systemErrorText("cannot write", shown, errno));
        }
        if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0)
            return Result::failure(systemErrorText("cannot finish", shown, errno));
        if (::close(out.release()) != 0)
            return Result::failure(systemErrorText("cannot close", shown, errno));
        return {};
    }

    void forget(const std::string& name) { std::erase(m_created, name); }

    fs::path m_folder;
    FileDescriptor m_dir;
    // Names relative to m_dir that the destructor still has to remove.
    std::vector<std::string> m_created;
    std::string m_programName;
};

bool isSystemPath(const nlohmann::json& value)
{
    if (!value.is_string())
        return false;
    const auto& text = value.get_ref<const std::string&>();
    // A JSON string may hold a NUL, at which system calls would end the path: "/var/log/a", NUL,
    // "b" would open "/var/log/a".
    return !text.empty() && text.front() == '/' && text.find('\0') == std::string::npos;
}

// The embedded job description must be for this label, with log paths the
// root can resolve and the services whose sockets tell that the daemon runs.
Expected<std::vector<std::string>> checkJobDescription(const nlohmann::json& job, std::string_view label)
{
    using Result = Expected<std::vector<std::string>>;
    const auto jobLabel = job.find("Label");
    if (jobLabel == job.end() || !jobLabel->is_string() || jobLabel->get_ref<const std::string&>() != label)
        return Result::failure("its Label is not \"" + std::string(label) + "\"");
    // Both log paths are optional, and an absent one passes.
    for (const char* key : { "StandardOutPath", "StandardErrorPath" }) {
        const auto path = job.find(key);
        if (path != job.end() && !isSystemPath(*path))
            return Result::failure(std::string("its ") + key + " is not an absolute path");
    }
    // At least one service is required, because waitUntilAnswering reports success at once for an
    // empty list.
    const auto services = job.find("MachServices");
    if (services == job.end() || !services->is_object() || services->empty())
        return Result::failure("it names no MachServices");
    std::vector<std::string> names;
    for (const auto& [name, value] : services->items()) {
        // Each name becomes part of a socket's file name, so it follows the same rule as a label.
        // The values are not looked at, since writeJobFile replaces them.
        if (!isValidLabel(name))
            return Result::failure("its MachServices name \"" + name + "\" is not valid");
        names.push_back(name);
    }
    return names;
}

// The folders that the job's log files go into must exist before launchd opens them.
Expected<void> createLogFolders(const nlohmann::json& job, const SystemRoot& root)
{
    for (const char* key : { "StandardOutPath", "StandardErrorPath" }) {
        const auto path = job.find(key);
        if (path == job.end())
            continue;
        // checkJobDescription has already shown that a path present here is a string, which
        // get_ref needs in order not to throw.
        const fs::path folder = root.resolve(path->get_ref<const std::string&>()).parent_path();
        std::error_code error;
        fs::create_directories(folder, error);
        if (error)
            return Expected<void>::failure("cannot create " + folder.string() + ": " + error.message());
    }
    return {};
}

// A failed result means that launchctl could not be run; a run that ended badly is still a value,
// and the caller has to look at its status.
Expected<process::ProcessResult> launchctl(
    const SystemRoot& root, const char* command, const fs::path& jobFile)
{
    return process::run(root.resolve(kLaunchctl).string(), { command, jobFile.string() });
}

// A connection to `socket` that asks for the version; none while nothing listens there.
std::optional<FileDescriptor> askVersion(const fs::path& socket)
{
    // The caller must have checked that the path is shorter than sun_path, because the copy below
    // includes the terminating NUL and does no check of its own.
    const std::string path = socket.string();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A failed socket() is treated like a failed connect: the caller tries again until its
    // deadline.
    if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return std::nullopt;
    // MSG_NOSIGNAL below turns a send on a closed connection into an error instead of a SIGPIPE
    // that could end this process.
    const Bytes frame = wire::frame(wire::encodeRequest({ 1, wire::GetVersionArgs {} }));
    // A daemon that has already closed the connection has answered too.
    [[maybe_unused]] const ssize_t sent = ::send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
    return fd;
}

// launchd listens on the service's socket from the load on and starts the
// daemon for the first client, so a connection alone proves nothing: the
// daemon answers once it has taken the connection, with the version, or by
// closing it when it does not admit the caller.
OptionalError waitUntilAnswering(const std::vector<fs::path>& sockets, std::chrono::milliseconds limit)
{
    // All lengths are checked before the first probe. A path as long as sun_path is refused too,
    // as it leaves no room for the NUL.
    for (const auto& socket : sockets) {
        if (socket.string().size() >= sizeof(sockaddr_un::sun_path))
            return failure(
                kErrorNotAnswering, "The helper tool's socket path is too long: " + socket.string());
    }
    // One deadline covers all sockets: with a limit of 10 seconds, a first socket that takes 7
    // leaves 3 for the rest.
    const auto deadline = Clock::now() + limit;
    const auto notAnswering = [](const fs::path& socket) {
        return failure(
            kErrorNotAnswering, "The helper tool did not answer on its socket in time: " + socket.string());
    };
    for (const auto& socket : sockets) {
        std::optional<FileDescriptor> probe;
        // The attempt comes before the look at the clock, so each socket that is reached gets at
        // least one try, even with the time used up.
        while (!(probe = askVersion(socket))) {
            if (Clock::now() >= deadline)
                return notAnswering(socket);
            std::this_thread::sleep_for(kAnswerPollInterval);
        }
        for (;;) {
            // Computed anew in each round, so a poll interrupted by a signal goes on with the
            // remaining time instead of the full limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd entry { probe->get(), POLLIN, 0 };
            // A negative timeout would make poll wait without end. Clamped to 0, it still notices
            // an answer that is already there.
            const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (ready == 0 || (ready < 0 && errno != EINTR))
                return notAnswering(socket);
            // A hang-up makes the descriptor ready as well, so a connection closed by the daemon
            // ends the wait like a reply does.
            if (ready > 0)
                break;
        }
        // The reply is taken before the probe closes: closed with it unread, the daemon would see a reset.
        char reply[4096];
        // Reads until nothing is waiting or the connection has ended. The contents are not
        // examined.
        while (::recv(probe->get(), reply, sizeof reply, MSG_DONTWAIT) > 0) { }
    }
    return std::nullopt;
}

// Every check runs on the staged copy, the bytes that get installed.
OptionalError checkStagedHelper(const StagedHelper& staged, std::string_view label,
    const codesign::Requirement& requirement, nlohmann::json& job, std::vector<std::string>& serviceNames)
{
    // The signature comes first, so the embedded lists are read only from a program that has
    // passed it.
    if (auto verified = codesign::verifyFile(staged.program(), requirement); !verified) {
        return failure(
            kErrorInvalidSignature, "The helper tool's signature is not valid: " + verified.error());
    }

    auto info = readEmbeddedPlist(staged.program(), kInfoPlistSection);
    if (!info) {
        return failure(
            kErrorInvalidInfo, "The helper tool's embedded information is not valid: " + info.error());
    }
    // Ties the program to the label: one that meets the signing requirement but carries another
    // identifier is refused.
    const auto identifier = info->find("CFBundleIdentifier");
    if (identifier == info->end() || !identifier->is_string()
        || identifier->get_ref<const std::string&>() != label) {
        return failure(kErrorInvalidInfo,
            "The helper tool's embedded information is not valid: its CFBundleIdentifier is not \""
                + std::string(label) + "\"");
    }

    auto embeddedJob = readEmbeddedPlist(staged.program(), kLaunchdPlistSection);
    if (!embeddedJob) {
        return failure(kErrorInvalidJobDescription,
            "The helper tool's embedded launchd property list is not valid: " + embeddedJob.error());
    }
    auto names = checkJobDescription(*embeddedJob, label);
    if (!names) {
        return failure(kErrorInvalidJobDescription,
            "The helper tool's embedded launchd property list is not valid: " + names.error());
    }
    // The outputs are set only once every check has passed; after a refusal the caller's variables
    // are unchanged.
    job = std::move(*embeddedJob);
    serviceNames = std::move(*names);
    return std::nullopt;
}

// The embedded job description, told where the program lies, which root it
// serves and whom it admits.
OptionalError writeJobFile(nlohmann::json job, const fs::path& jobFile, const SystemRoot& root,
    const fs::path& rootPath, std::string_view label, uid_t clientUid)
{
    // Written without the root's prefix; the root itself goes to the daemon as --system-root.
    const std::string installedPath = std::string(paths::helperInstallFolder) + "/" + std::string(label);
    job["ProgramArguments"] = nlohmann::json::array(
        { installedPath, "--system-root", rootPath.string(), "--client-uid", std::to_string(clientUid) });
    // With the root "/srv/r" the path starts "/srv/r/usr/bin:/usr/bin:/bin", so the root's own
    // tools are found before the system's.
    const std::string searchPath = root.isDefault()
        ? std::string(kDefaultSearchPath)
        : (rootPath / "usr/bin").string() + ":" + std::string(kDefaultSearchPath);
    // Replaces the embedded environment as a whole. The inner pair starts with a string, so the
    // JSON library builds an object here, not an array.
    job["EnvironmentVariables"] = { { "PATH", searchPath } };
    // launchd makes the services' sockets, and only the authorized user besides root may connect.
    for (auto& [name, service] : job["MachServices"].items())
        service = { { "SockPathOwner", clientUid } };

    std::error_code error;
    fs::create_directories(jobFile.parent_path(), error);
    if (error) {
        return failure(kErrorJobFileFailed,
            "The helper tool's job description could not be written: cannot create "
                + jobFile.parent_path().string() + ": " + error.message());
    }
    if (auto written = replaceFileAtomically(jobFile, job.dump(4) + "\n", 0644); !written) {
        return failure(kErrorJobFileFailed,
            "The helper tool's job description could not be written: " + written.error());
    }
    return std::nullopt;
}

} // namespace

OptionalError blessHelper(const authorization::AuthorizationServices& services,
    authorization::AuthorizationRef auth, std::string_view label, const HelperInstallation& installation)
{
    authorization::AuthorizationExternalForm externalForm;
    // The form is not used afterwards; making it is how an invalid reference shows itself.
    if (const auto status = services.makeExternalForm(auth, &externalForm);
        status != authorization::errAuthorizationSuccess) {
        return failure(kErrorInvalidAuthorization,
            "The authorization is not valid (OSStatus error " + std::to_string(status) + ").");
    }
    // Has to come before the label is joined to any path below.
    if (!isValidLabel(label))
        return failure(kErrorInvalidLabel, "The helper tool's label is not valid: " + std::string(label));

    const SystemRoot& root = installation.root;
    std::error_code error;
    // The job file needs an absolute path, since the daemon does not share this process's working
    // folder. canonical also fails for a root that does not exist.
    const fs::path rootPath = fs::canonical(root.path(), error);
    if (error || !fs::is_directory(rootPath, error))
        return failure(kErrorInvalidSystemRoot, "The system root is not a folder: " + root.path().string());
    // The job file is JSON text, which cannot carry a path that is not UTF-8.
    if (!isValidUtf8(rootPath.string()))
        return failure(
            kErrorInvalidSystemRoot, "The system root's path is not UTF-8: " + root.path().string());

    const std::string name(label);
    const fs::path source = installation.bundle / name;
    // Tested ahead of the copy so that a missing daemon gets its own code instead of a general
    // copy failure.
    if (!fs::is_regular_file(source, error)) {
        return failure(kErrorHelperMissing,
            "The helper tool is missing from the application bundle: " + source.string());
    }
    fs::path sourceSignature = source;
    // += extends the file name, giving "helper.sig", where / would have made "helper/.sig".
    sourceSignature += ".sig";
    if (!fs::is_regular_file(sourceSignature, error)) {
        return failure(kErrorInvalidSignature,
            "The helper tool's signature is not valid: there is no signature file "
                + sourceSignature.string());
    }

    StagedHelper staged(root.resolve(paths::helperInstallFolder));
    if (auto copied = staged.stage(source, sourceSignature, label); !copied)
        return failure(kErrorCopyFailed, "The helper tool could not be copied into place: " + copied.error());
    nlohmann::json job;
    std::vector<std::string> serviceNames;
    if (auto refused = checkStagedHelper(staged, label, installation.helperRequirement, job, serviceNames)) {
        // The staged copy holds the bundle's bytes; name the bundle's file.
        auto& text = refused->localizedDescription;
        const std::string stagedPath = staged.program().string();
        // The staged signature's path begins with the staged program's, so it turns into the
        // bundle's ".sig" path in the same pass. The search resumes behind the inserted text, so a
        // source path that contained the staged one could not loop.
        for (auto at = text.find(stagedPath); at != std::string::npos;
             at = text.find(stagedPath, at + source.string().size()))
            text.replace(at, stagedPath.size(), source.string());
        return refused;
    }

    // The job that runs the old copy stops first; whether it was loaded at all does not matter, and a
    // launchctl that cannot run fails the load below, which is reported.
    const fs::path jobFile = root.resolve("/Library/LaunchDaemons/" + name + ".plist");
    // symlink_status looks at the entry itself, so a dangling link counts as present. The unload
    // must precede writeJobFile, which replaces the file that describes the old job.
    if (fs::exists(fs::symlink_status(jobFile, error)))
        (void)launchctl(root, "unload", jobFile);

    if (auto committed = staged.commit(label); !committed) {
        return failure(
            kErrorCopyFailed, "The helper tool could not be copied into place: " + committed.error());
    }
    if (auto created = createLogFolders(job, root); !created) {
        return failure(
            kErrorLogFolderFailed, "The helper tool's log folder could not be created: " + created.error());
    }
    // The job is moved away here; the sockets below are named from serviceNames, which was filled
    // during the checks.
    if (auto unwritten = writeJobFile(std::move(job), jobFile, root, rootPath, label, installation.clientUid))
        return unwritten;

    auto loaded = launchctl(root, "load", jobFile);
    if (!loaded)
        return failure(kErrorLoadFailed, "The helper tool's job could not be loaded: " + loaded.error());
    // exitStatus holds the signal's number when signaled is set, so a signal 9 is not reported as
    // exit status 9.
    if (loaded->signaled || loaded->exitStatus != 0) {
        return failure(kErrorLoadFailed,
            "The helper tool's job could not be loaded: launchctl load "
                + std::string(loaded->signaled ? "was killed by signal " : "exited with status ")
                + std::to_string(loaded->exitStatus));
    }

    std::vector<fs::path> sockets;
    for (const auto& service : serviceNames)
        sockets.push_back(root.resolve("/var/run/" + service + ".sock"));
    return waitUntilAnswering(sockets, installation.answerLimit);
}

} // namespace orvane::servicemanagement
