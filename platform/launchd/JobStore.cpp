#include "platform/launchd/JobStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "shared/AtomicFile.h"

namespace orvane::launchd {

namespace {

constexpr const char* kSuffix = ".json";

// A file that cannot be opened gives empty text, which parseRecord and readStat both reject, so a
// missing file needs no check of its own.
std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<JobRecord> parseRecord(const std::string& text)
{
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return std::nullopt;
    auto label = document.find("Label");
    auto pid = document.find("PID");
    auto startTime = document.find("StartTime");
    auto status = document.find("LastExitStatus");
    auto run = document.find("Run");
    if (label == document.end() || !label->is_string() || pid == document.end()
        || !(pid->is_null() || pid->is_number_unsigned()) || startTime == document.end()
        || !startTime->is_number_unsigned() || status == document.end() || !status->is_number_integer()
        || run == document.end() || !run->is_string())
        return std::nullopt;
    JobRecord record;
    record.label = label->get<std::string>();
    // A number outside 1 to 0x7fffffff leaves the pid empty but keeps the record. Cast unchecked,
    // 4294967295 would become -1, and kill takes 0 and negative pids as groups of processes.
    if (pid->is_number_unsigned() && pid->get<unsigned long long>() > 0
        && pid->get<unsigned long long>() <= 0x7fffffffULL)
        record.pid = static_cast<pid_t>(pid->get<unsigned long long>());
    record.startTime = startTime->get<unsigned long long>();
    record.lastExitStatus = status->get<int>();
    record.run = run->get<std::string>();
    // Absent from the records of jobs that start at load.
    auto supervisor = document.find("Supervisor");
    auto supervisorStart = document.find("SupervisorStartTime");
    // Taken only as a pair: without its start time, a supervisor's pid could not be told from a
    // recycled one before it is killed.
    if (supervisor != document.end() && supervisor->is_number_unsigned()
        && supervisor->get<unsigned long long>() > 0 && supervisor->get<unsigned long long>() <= 0x7fffffffULL
        && supervisorStart != document.end() && supervisorStart->is_number_unsigned()) {
        record.supervisor = static_cast<pid_t>(supervisor->get<unsigned long long>());
        record.supervisorStartTime = supervisorStart->get<unsigned long long>();
    }
    if (auto services = document.find("Services"); services != document.end() && services->is_array()) {
        for (const auto& service : *services) {
            if (service.is_string())
                record.services.push_back(service.get<std::string>());
        }
    }
    return record;
}

struct ProcessStat {
    char state = '?';
    unsigned long long startTime = 0;
};

std::optional<ProcessStat> readStat(pid_t pid)
{
    const std::string text = readText("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself hold spaces and parentheses.
    const auto nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    // From "42 (a) b) S 1 42 ..." this keeps " S 1 42 ...": the state is field 3, the loop drops
    // 18 words, and the next one is the start time.
    std::istringstream fields(text.substr(nameEnd + 1));
    ProcessStat stat;
    std::string skipped;
    fields >> stat.state;
    // Fields 4 to 21 precede the start time (field 22).
    for (int field = 4; field <= 21; ++field)
        fields >> skipped;
    fields >> stat.startTime;
    if (!fields)
        return std::nullopt;
    return stat;
}

} // namespace

// The lock belongs to the open file, not to the process: a forked child's copy of the descriptor
// keeps it held until that copy is closed too, by closeAllBut or at exec.
StoreLock::~StoreLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// The source is left with -1, so that its destructor does not close the descriptor this one now
// holds.
StoreLock::StoreLock(StoreLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

JobStore::JobStore(const SystemRoot& root)
    : m_folder(root.resolve("/var/run/launchd"))
{
}

Expected<StoreLock> JobStore::lock() const
{
    std::error_code error;
    std::filesystem::create_directories(m_folder, error);
    if (error)
        return Expected<StoreLock>::failure("cannot create " + m_folder.string() + ": " + error.message());
    const auto lockFile = m_folder / ".lock";
    // Each call opens the file anew, so a second lock waits for the first even within one process,
    // and for ever if the same thread holds both.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return Expected<StoreLock>::failure("cannot open " + lockFile.string() + ": " + std::strerror(errno));
    // Owned before the wait, so that a failed lock still closes the descriptor.
    StoreLock held(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR)
            return Expected<StoreLock>::failure(
                "cannot lock " + lockFile.string() + ": " + std::strerror(errno));
    }
    return held;
}

std::filesystem::path JobStore::fileFor(const std::string& label) const
{
    return m_folder / (label + kSuffix);
}

std::optional<JobRecord> JobStore::find(const std::string& label) const
{
    auto record = parseRecord(readText(fileFor(label)));
    if (record && record->label != label)
        return std::nullopt;
    return record;
}

Expected<void> JobStore::save(const JobRecord& record) const
{
    // An empty pid is written as null, not left out, because parseRecord rejects a record without
    // the PID key.
    nlohmann::json document = {
        { "Label", record.label },
        { "PID",
            record.pid ? nlohmann::json(static_cast<unsigned long long>(*record.pid)) : nlohmann::json() },
        { "StartTime", record.startTime },
        { "LastExitStatus", record.lastExitStatus },
        { "Run", record.run },
    };
    if (record.supervisor) {
        document["Supervisor"] = static_cast<unsigned long long>(*record.supervisor);
        document["SupervisorStartTime"] = record.supervisorStartTime;
        // Names, not paths: the root's path need not be text that JSON can hold.
        document["Services"] = record.services;
    }
    return replaceFileAtomically(fileFor(record.label), document.dump(4) + "\n");
}

Expected<void> JobStore::remove(const std::string& label) const
{
    const auto file = fileFor(label);
    // A file already gone counts as removed.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return Expected<void>::failure("cannot remove " + file.string() + ": " + std::strerror(errno));
    return {};
}

std::vector<JobRecord> JobStore::all() const
{
    std::vector<JobRecord> records;
    std::error_code error;
    // A missing folder gives no records; an error on the way keeps those read so far.
    for (std::filesystem::directory_iterator entry(m_folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        // Skips the lock and the temporary files of replacements in progress.
        if (name.front() == '.' || !name.ends_with(kSuffix))
            continue;
        // The same rule as in find: a record counts only in the file its label leads to, so a
        // stray copy does not list a job twice.
        if (auto record = parseRecord(readText(entry->path()));
            record && fileFor(record->label) == entry->path())
            records.push_back(std::move(*record));
    }
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
    return records;
}

std::optional<unsigned long long> startTimeOf(pid_t pid)
{
    auto stat = readStat(pid);
    if (!stat)
        return std::nullopt;
    return stat->startTime;
}

// An ended process that its parent has not reaped (Z) still shows the recorded start time, so the
// state is checked as well.
bool isRunning(pid_t pid, unsigned long long startTime)
{
    auto stat = readStat(pid);
    return stat && stat->startTime == startTime && stat->state != 'Z' && stat->state != 'X';
}

} // namespace orvane::launchd
