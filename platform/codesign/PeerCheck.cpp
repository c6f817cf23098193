#include "platform/codesign/CodeSign.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/codesign/CodeSignDetail.h"
#include "platform/codesign/Descriptor.h"
#include "platform/codesign/MappedCode.h"
#include "platform/codesign/ProcText.h"
#include "platform/codesign/SignatureFile.h"
#include "platform/codesign/Verdicts.h"
#include "shared/PlainFile.h"

namespace orvane::codesign {

namespace {

using Result = Expected<void>;
using detail::Descriptor;
using detail::fieldOf;
using detail::parseNumber;
using detail::startTimeOf;

// Linux 6.5's option; older headers do not name it.
constexpr int kPeerPidfdOption = 77;
constexpr std::size_t kMaxSmallFile = 64 * 1024;
constexpr std::size_t kMaxEnvironment = 8 * 1024 * 1024;
constexpr std::size_t kMaxMaps = 8 * 1024 * 1024;
constexpr std::size_t kMaxSignatureFile = 4096;

Result refuse(const std::string& why)
{
    return Result::failure("peer refused: " + why);
}

// Reads errno, so it has to be called before another call can change it.
std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

// `name()` spells the file out, only for a failure: some files are read
// before every privileged command.
template <typename Name> Expected<std::string> readAllNamed(int fd, const Name& name, std::size_t limit)
{
    using Text = Expected<std::string>;
    std::string text;
    // EFBIG is how readAll reports a file over the limit, which gets a reason of its own below.
    if (orvane::readAll(fd, text, limit))
        return text;
    return Text::failure(errno == EFBIG ? name() + " is too large" : systemError("cannot read " + name()));
}

Expected<std::string> readAll(int fd, const std::string& name, std::size_t limit)
{
    return readAllNamed(
        fd, [&] { return name; }, limit);
}

// Opens the file relative to the folder's descriptor. For a /proc folder the read thus stays with
// the process the folder was opened on, even if its pid is given to another one.
Expected<std::string> readFileAt(
    int folder, const std::string& folderName, const char* name, std::size_t limit)
{
    const auto path = [&] { return folderName + "/" + name; };
    Descriptor file(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0)
        return Expected<std::string>::failure(systemError("cannot open " + path()));
    return readAllNamed(file.get(), path, limit);
}

Expected<std::string> readFile(const std::string& path)
{
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0)
        return Expected<std::string>::failure(systemError("cannot open " + path));
    return readAll(file.get(), path, kMaxSmallFile);
}

// The pidfd is not readable while its process lives.
Result confirmAlive(int pidfd)
{
    pollfd watch { pidfd, POLLIN, 0 };
    int ready;
    do {
        // A timeout of 0 asks for the present state without waiting: a result of 0 means not
        // readable, hence alive.
        ready = ::poll(&watch, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return refuse(systemError("cannot poll the peer's pidfd"));
    if (ready > 0)
        return refuse("the peer has exited");
    return {};
}

// Alive, and the pidfd's fdinfo names the pid the process still has.
Result confirmSameProcess(int pidfd, pid_t pid)
{
    if (auto alive = confirmAlive(pidfd); !alive)
        return alive;
    auto info = readFile("/proc/self/fdinfo/" + std::to_string(pidfd));
    if (!info)
        return refuse(info.error());
    const auto field = fieldOf(*info, "Pid");
    // The kernel writes -1 here once the process is gone and collected. Read as a signed number,
    // it differs from the positive pid and is refused below.
    const auto heldPid = field ? parseNumber<long long>(*field) : std::nullopt;
    if (!heldPid)
        return refuse("the peer's pidfd names no pid");
    if (*heldPid != pid)
        return refuse("the peer's pidfd no longer names pid " + std::to_string(pid));
    return {};
}

// A later process under the same pid has its own start time, so a changed value shows that the pid
// was reused.
Result confirmStartTime(int procFolder, const std::string& procName, unsigned long long expected)
{
    auto stat = readFileAt(procFolder, procName, "stat", kMaxSmallFile);
    if (!stat)
        return refuse(stat.error());
    const auto startTime = startTimeOf(*stat);
    if (!startTime)
        return refuse(procName + "/stat has no start time");
    if (*startTime != expected)
        return refuse("pid " + procName + " now belongs to another process");
    return {};
}

Result checkNotTraced(int procFolder, const std::string& procName)
{
    auto status = readFileAt(procFolder, procName, "status", kMaxSmallFile);
    if (!status)
        return refuse(status.error());
    const auto field = fieldOf(*status, "TracerPid");
    const auto tracer = field ? parseNumber<long long>(*field) : std::nullopt;
    // A missing or unreadable number refuses; it must not pass for the 0 that means no tracer.
    if (!tracer)
        return refuse(procName + "/status has no TracerPid");
    if (*tracer != 0)
        return refuse("the peer is traced by pid " + std::to_string(*tracer));
    return {};
}

// The user who made a user namespace may trace the processes started in it,
// dumpable or not, and write their code between two checks without leaving
// a mapping or a tracer behind. Only a peer of the daemon's own namespace is
// closed to everyone but root once it is not dumpable.
Result checkUserNamespace(int procFolder, const std::string& procName)
{
    struct stat own { };
    struct stat peer { };
    if (::stat("/proc/self/ns/user", &own) != 0)
        return refuse(systemError("cannot examine /proc/self/ns/user"));
    if (::fstatat(procFolder, "ns/user", &peer, 0) != 0)
        return refuse(systemError("cannot examine " + procName + "/ns/user"));
    // Both stat calls follow the link to the namespace itself, which its device and inode
    // identify.
    if (peer.st_dev != own.st_dev || peer.st_ino != own.st_ino)
        return refuse("the peer runs in a user namespace of its own");
    return {};
}

Result checkEnvironment(int procFolder, const std::string& procName)
{
    auto environment = readFileAt(procFolder, procName, "environ", kMaxEnvironment);
    if (!environment)
        return refuse(environment.error());
    if (const auto override = detail::loaderOverrideIn(*environment))
        return refuse("the peer runs with " + std::string(*override) + " set");
    return {};
}

Expected<std::string> executablePathOf(int procFolder, const std::string& procName)
{
    using Text = Expected<std::string>;
    std::string link(4096, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(procFolder, "exe", link.data(), link.size());
        if (length < 0)
            return Text::failure(systemError("cannot read " + procName + "/exe"));
        // readlinkat cuts a long path off without an error, so a result that fills the buffer may
        // be incomplete. The buffer doubles from 4096 up to 65536 bytes, and a path that fills
        // even that is refused.
        if (static_cast<std::size_t>(length) < link.size()) {
            link.resize(static_cast<std::size_t>(length));
            break;
        }
        if (link.size() >= 64 * 1024)
            return Text::failure(procName + "/exe is too long");
        link.resize(link.size() * 2);
    }
    constexpr std::string_view deleted = " (deleted)";
    // The kernel adds this suffix to the link once the file has been unlinked. A file whose real
    // name ends this way is refused as well.
    if (link.size() >= deleted.size()
        && link.compare(link.size() - deleted.size(), deleted.size(), deleted) == 0)
        return Text::failure("the peer's executable " + link + " has been removed or replaced");
    // realpath allocates its result with malloc, hence std::free as the deleter. The signature
    // file is looked for by this resolved path.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(link.c_str(), nullptr), &std::free);
    if (!resolved)
        return Text::failure(systemError("cannot resolve the peer's executable " + link));
    return std::string(resolved.get());
}

// Turns away, without any hashing, an image whose signature file is not one
// for this identifier and team and this image's size.
Result checkClaims(const std::string& signatureText, const std::filesystem::path& signature,
    const Requirement& requirement, off_t imageSize)
{
    // These claims are only what the file says of itself. Passing here proves nothing about the
    // key, so the signature check has to follow.
    auto claims = parseSignatureClaims(signatureText);
    if (!claims)
        return Result::failure(signature.string() + ": " + claims.error());
    if (claims->identifier != requirement.identifier || claims->team != requirement.teamIdentifier)
        return Result::failure(signature.string() + " is not a signature of " + requirement.identifier);
    if (claims->size != static_cast<std::uint64_t>(imageSize))
        return Result::failure("the image's size differs from what " + signature.string() + " states");
    return {};
}

// The identity of the verified image, by which its own mappings are recognised and a later change
// of program is noticed.
struct Image {
    dev_t device;
    ino_t inode;
};

Expected<Image> checkExecutable(int procFolder, const std::string& procName, const Requirement& requirement,
    const std::filesystem::path& verifier, bool ofAnotherUser)
{
    using Checked = Expected<Image>;
    auto path = executablePathOf(procFolder, procName);
    if (!path)
        return Checked::failure(refuse(path.error()).error());
    // The bytes hashed are those of the running image, whatever the path names now.
    auto image = openPlainFileAt(procFolder, "exe", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (image.failure == PlainFile::Failure::open)
        return Checked::failure(refuse(systemError("cannot open " + procName + "/exe")).error());
    if (!image)
        return Checked::failure(refuse(systemError("cannot examine " + procName + "/exe")).error());
    const struct stat& imageInfo = image.status;
    // A client of another user acts with the daemon's rights: it runs only
    // from code that only root can change, since it takes its tools and
    // scripts from its own folder. The path must still name the image.
    if (ofAnotherUser) {
        struct stat named { };
        if (::lstat(path->c_str(), &named) != 0 || named.st_dev != imageInfo.st_dev
            || named.st_ino != imageInfo.st_ino)
            return Checked::failure(refuse(*path + " is no longer the peer's executable").error());
        if (auto owned = checkRootOwnedImage(*path, imageInfo); !owned)
            return Checked::failure(refuse(owned.error()).error());
    }

    const auto signaturePath = signatureFileFor(*path);
    auto signature = openPlainFile(signaturePath, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (signature.failure == PlainFile::Failure::open)
        return Checked::failure(
            refuse(*path + ": " + systemError("cannot open the signature " + signaturePath.string()))
                .error());
    const struct stat& signatureInfo = signature.status;
    std::string signatureText;
    if (!signature || !orvane::readAll(signature.fd.get(), signatureText, kMaxSignatureFile))
        return Checked::failure(
            refuse(*path + ": cannot read the signature " + signaturePath.string()).error());

    const detail::ImageKey key { imageInfo.st_dev, imageInfo.st_ino, imageInfo.st_size,
        imageInfo.st_ctim.tv_sec, imageInfo.st_ctim.tv_nsec, signatureInfo.st_dev, signatureInfo.st_ino,
        signatureInfo.st_size, signatureInfo.st_ctim.tv_sec, signatureInfo.st_ctim.tv_nsec };
    auto verdict = detail::rememberedVerdict(key);
    if (!verdict) {
        verdict = checkClaims(signatureText, signaturePath, requirement, imageInfo.st_size);
        if (*verdict && verifier.empty()) {
            verdict = detail::verifyOpenFile(image.fd.get(), signaturePath, requirement);
        } else if (*verdict) {
            if (!detail::acquireVerifierSlot())
                return Checked::failure(refuse("too many signature checks are running").error());
            verdict = detail::verifyInVerifier(verifier, image.fd.get(), signaturePath, requirement);
            detail::releaseVerifierSlot();
            // A verifier that could not finish says nothing about the image.
            if (!*verdict && verdict->error().find("did not answer") != std::string::npos)
                return Checked::failure(refuse(*path + ": " + verdict->error()).error());
        }
        detail::remember(key, *verdict);
    }
    if (!*verdict)
        return Checked::failure(refuse(*path + ": " + verdict->error()).error());
    return Image { imageInfo.st_dev, imageInfo.st_ino };
}

// The executable mappings in the peer's /proc/PID/maps (read from `maps`
// when given, else opened afresh).
Expected<std::vector<MappedFile>> readExecutableMappings(
    int procFolder, const std::string& procName, int maps = -1)
{
    using Mappings = Expected<std::vector<MappedFile>>;
    // recheck passes the descriptor it has just queried, so that list and text come from the same
    // open file.
    auto text = maps >= 0 ? readAll(maps, procName + "/maps", kMaxMaps)
                          : readFileAt(procFolder, procName, "maps", kMaxMaps);
    if (!text)
        return Mappings::failure(refuse(text.error()).error());
    auto mappings = parseExecutableMappings(*text, procName + "/maps");
    if (!mappings)
        return Mappings::failure(refuse(mappings.error()).error());
    return mappings;
}

// Keeps the order of the text, since accepted and current lists are compared element by element.
std::vector<ExecutableMapping> withoutNames(const std::vector<MappedFile>& files)
{
    std::vector<ExecutableMapping> mappings;
    mappings.reserve(files.size());
    for (const auto& file : files)
        mappings.push_back(file.mapping);
    return mappings;
}

} // namespace

namespace detail {

Expected<std::shared_ptr<CheckedPeer>> checkPeer(int connectedSocket, uid_t authorizedUid,
    const Requirement& requirement, PidfdSource source, const std::filesystem::path& verifier)
{
    using Checked = Expected<std::shared_ptr<CheckedPeer>>;
    auto no = [](const Result& refusal) { return Checked::failure(refusal.error()); };
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(connectedSocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return no(refuse(systemError("cannot read the peer's credentials")));
    if (length != sizeof credentials || credentials.pid <= 0)
        return no(refuse("the peer's credentials name no process"));
    if (credentials.uid != authorizedUid && credentials.uid != 0)
        return no(refuse("uid " + std::to_string(credentials.uid) + " is not the authorized user"));
    const pid_t pid = credentials.pid;
    const std::string procName = "/proc/" + std::to_string(pid);

    Descriptor pidfd;
    std::optional<unsigned long long> startTime;
    if (source == PidfdSource::PeerOption) {
        int fd = -1;
        socklen_t fdLength = sizeof fd;
        if (::getsockopt(connectedSocket, SOL_SOCKET, kPeerPidfdOption, &fd, &fdLength) == 0) {
            pidfd = Descriptor(fd);
            if (fdLength != sizeof fd || fd < 0)
                return no(refuse("the peer's pidfd is malformed"));
        } else if (errno != ENOPROTOOPT) {
            return no(refuse(systemError("cannot take the peer's pidfd")));
        }
    }
    if (pidfd.get() < 0) {
        // Without the socket's own pidfd the pid may be recycled before
        // pidfd_open; the start time read before and after tells.
        auto stat = readFile(procName + "/stat");
        if (!stat)
            return no(refuse(stat.error()));
        startTime = startTimeOf(*stat);
        if (!startTime)
            return no(refuse(procName + "/stat has no start time"));
        pidfd = Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (pidfd.get() < 0)
            return no(refuse(systemError("cannot open a pidfd for pid " + std::to_string(pid))));
    }

    // Opened while the pidfd's process is alive under this pid, the folder is
    // that process's: every later read through it is about the peer or fails.
    Descriptor procFolder(::open(procName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (procFolder.get() < 0)
        return no(refuse(systemError("cannot open " + procName)));
    if (auto same = confirmSameProcess(pidfd.get(), pid); !same)
        return no(same);
    if (startTime) {
        if (auto same = confirmStartTime(procFolder.get(), procName, *startTime); !same)
            return no(same);
    }

    // The cheap refusals come before any image is examined.
    if (auto result = checkUserNamespace(procFolder.get(), procName); !result)
        return no(result);
    if (auto result = checkNotTraced(procFolder.get(), procName); !result)
        return no(result);
    if (auto result = checkEnvironment(procFolder.get(), procName); !result)
        return no(result);
    auto image
        = checkExecutable(procFolder.get(), procName, requirement, verifier, credentials.uid != ::geteuid());
    if (!image)
        return Checked::failure(image.error());
    auto mappings = readExecutableMappings(procFolder.get(), procName);
    if (!mappings)
        return Checked::failure(mappings.error());
    if (auto result = checkMappedFiles(*mappings, image->device, image->inode); !result)
        return no(refuse(result.error()));

    // What was read is only the peer's if the peer still lives now.
    if (auto same = confirmSameProcess(pidfd.get(), pid); !same)
        return no(same);
    if (startTime) {
        if (auto same = confirmStartTime(procFolder.get(), procName, *startTime); !same)
            return no(same);
    }
    return std::make_shared<CheckedPeer>(pid, std::move(pidfd), std::move(procFolder), startTime,
        image->device, image->inode, withoutNames(*mappings));
}

} // namespace detail

CheckedPeer::CheckedPeer(pid_t pid, FileDescriptor pidfd, FileDescriptor procFolder,
    std::optional<unsigned long long> startTime, dev_t imageDevice, ino_t imageInode,
    std::vector<ExecutableMapping> checkedMappings)
    : m_pid(pid)
    , m_pidfd(std::move(pidfd))
    , m_procFolder(std::move(procFolder))
    , m_startTime(startTime)
    , m_imageDevice(imageDevice)
    , m_imageInode(imageInode)
    , m_checkedMappings(std::move(checkedMappings))
{
}

// Repeats the checks whose answer can change while the peer runs, without hashing the image again.
// The order runs from the program's identity through the tracer and the mappings to the proof that
// the peer is still alive, which makes the earlier readings count.
Expected<void> CheckedPeer::recheck() const
{
    // Reasons name the peer's folder; the name is only built for a refusal.
    const auto procName = [this] { return "/proc/" + std::to_string(m_pid); };
    // A peer that has executed another program is no longer the one checked.
    struct stat info { };
    // Follows the link to the file being run, so executing another file shows as another device or
    // inode.
    if (::fstatat(m_procFolder.get(), "exe", &info, 0) != 0)
        return refuse(systemError("cannot examine " + procName() + "/exe"));
    if (info.st_dev != m_imageDevice || info.st_ino != m_imageInode)
        return refuse("the peer now runs another program");
    // What was found safe stays so while only root can change it, so only
    // code mapped since is judged (the loader variables with it: they only
    // matter for code being loaded). The kernel's own list tells, where it
    // can give one without formatting the whole text.
    Descriptor maps(::openat(m_procFolder.get(), "maps", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (maps.get() < 0)
        return refuse(systemError("cannot open " + procName() + "/maps"));
    // Guards both lists, which change although this method is const. It is held to the end, so
    // concurrent rechecks of one peer take turns.
    std::lock_guard lock(m_mappingsMutex);
    auto listed = queryExecutableMappings(maps.get(), m_listedMappings);
    if (!listed)
        return refuse(listed.error());
    // Without the kernel's list nothing is known, so the text has to be read. With it, equal lists
    // mean that the reading and the judging can be skipped.
    const bool mayHaveChanged = !*listed || m_listedMappings != m_checkedMappings;
    // A tracer needs no new mapping: one attached before the peer turned
    // not dumpable stays, so one is looked for every time.
    if (auto result = checkNotTraced(m_procFolder.get(), procName()); !result)
        return result;
    if (mayHaveChanged) {
        const std::string name = procName();
        // Judging needs the paths, which the query does not give. The text may also be newer than
        // the list, so it is compared once more below.
        auto mappings = readExecutableMappings(m_procFolder.get(), name, maps.get());
        if (!mappings)
            return Result::failure(mappings.error());
        auto current = withoutNames(*mappings);
        // A library loaded since the last check adds an entry and makes the lists differ; so does
        // an unloaded one. The whole current list is then judged, not just the new entry.
        if (current != m_checkedMappings) {
            if (auto result = checkEnvironment(m_procFolder.get(), name); !result)
                return result;
            if (auto result = checkMappedFiles(*mappings, m_imageDevice, m_imageInode); !result)
                return refuse(result.error());
            // Stored only after both checks have passed, so a refused mapping stays unaccepted and
            // is judged again at the next recheck.
            m_checkedMappings = std::move(current);
        }
    }
    // Read through the folder opened on the peer itself, all of it was the
    // peer's if it still lives.
    if (auto alive = confirmAlive(m_pidfd.get()); !alive)
        return alive;
    // Set when the pidfd came from pidfd_open; the pid is then compared by start time here as
    // well.
    if (m_startTime)
        return confirmStartTime(m_procFolder.get(), procName(), *m_startTime);
    return {};
}

Expected<std::shared_ptr<CheckedPeer>> checkPeer(int connectedSocket, uid_t authorizedUid,
    const Requirement& requirement, const std::filesystem::path& verifier)
{
    // Prefers the socket's own pidfd; the other source is chosen through the detail overload.
    return detail::checkPeer(
        connectedSocket, authorizedUid, requirement, detail::PidfdSource::PeerOption, verifier);
}

} // namespace orvane::codesign
