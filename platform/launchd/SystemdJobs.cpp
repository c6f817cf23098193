#include "platform/launchd/SystemdJobs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <sys/wait.h>

#include <systemd/sd-bus.h>

#include "platform/launchd/JobDescription.h"
#include "platform/launchd/JobOutput.h"
#include "shared/FileDescriptor.h"

namespace orvane::launchd::systemd {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "orvane-job-";
constexpr std::string_view kSuffix = ".service";
// systemd's longest unit name.
constexpr std::size_t kLongestUnit = 255;

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kService = "org.freedesktop.systemd1.Service";

// As the stand-in: a job is told to end, and killed when it has not within this time.
constexpr std::uint64_t kStopMicroseconds = 5'000'000;
// A job kept alive is started again at most once a second, for as long as it is loaded.
constexpr std::uint64_t kRestartMicroseconds = 1'000'000;
// Longer than a stop's grace time and its kill; the start of a program that cannot run fails at once.
constexpr auto kJobLimit = std::chrono::seconds(30);
// systemd lets go of a stopped unit on its next turn.
constexpr auto kLetGoLimit = std::chrono::seconds(2);

struct BusUnref {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using Bus = std::unique_ptr<sd_bus, BusUnref>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

class BusError {
public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&m_error); }
    sd_bus_error* get() { return &m_error; }
    bool is(const char* name) const { return sd_bus_error_has_name(&m_error, name); }
    std::string text(int result) const { return m_error.message ? m_error.message : std::strerror(-result); }

private:
    sd_bus_error m_error = SD_BUS_ERROR_NULL;
};

std::string failed(const char* what, int result)
{
    return std::string(what) + ": " + std::strerror(-result);
}

// The results of the jobs systemd has finished since the watch began, by job path.
class JobWatch {
public:
    Expected<void> begin(sd_bus* bus)
    {
        sd_bus_slot* slot = nullptr;
        const int result = sd_bus_match_signal(
            bus, &slot, kSystemd, kManagerPath, kManager, "JobRemoved", &JobWatch::removed, this);
        if (result < 0)
            return Expected<void>::failure(failed("cannot watch systemd's jobs", result));
        m_slot.reset(slot);
        return {};
    }

    // "done", or what else systemd says of the job; an error when it does not finish in time.
    Expected<std::string> wait(sd_bus* bus, const std::string& job)
    {
        const auto deadline = Clock::now() + kJobLimit;
        for (;;) {
            if (auto found = m_results.find(job); found != m_results.end())
                return found->second;
            const int processed = sd_bus_process(bus, nullptr);
            if (processed < 0)
                return Expected<std::string>::failure(failed("lost systemd", processed));
            if (processed > 0)
                continue;
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return Expected<std::string>::failure("systemd did not finish the job in time");
            const int waited = sd_bus_wait(bus, static_cast<std::uint64_t>(left.count()));
            if (waited < 0 && waited != -EINTR)
                return Expected<std::string>::failure(failed("lost systemd", waited));
        }
    }

private:
    static int removed(sd_bus_message* message, void* self, sd_bus_error*)
    {
        std::uint32_t id = 0;
        const char* job = nullptr;
        const char* unit = nullptr;
        const char* result = nullptr;
        if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0)
            static_cast<JobWatch*>(self)->m_results[job] = result;
        return 0;
    }

    Slot m_slot;
    std::map<std::string, std::string> m_results;
};

Expected<Bus> systemBus()
{
    sd_bus* bus = nullptr;
    const int result = sd_bus_open_system(&bus);
    if (result < 0)
        return Expected<Bus>::failure(failed("cannot reach systemd on the system bus", result));
    return Bus(bus);
}

// Calls a method of systemd's manager whose reply is a job, and waits for that job's result.
template <typename... Arguments>
Expected<std::string> runJob(sd_bus* bus, JobWatch& watch, const char* method, BusError& error,
    const char* signature, Arguments... arguments)
{
    sd_bus_message* reply = nullptr;
    const int called = sd_bus_call_method(
        bus, kSystemd, kManagerPath, kManager, method, error.get(), &reply, signature, arguments...);
    Message held(reply);
    if (called < 0)
        return Expected<std::string>::failure(error.text(called));
    const char* job = nullptr;
    if (const int read = sd_bus_message_read(reply, "o", &job); read < 0)
        return Expected<std::string>::failure(failed("systemd's reply", read));
    return watch.wait(bus, job);
}

// The unit's object path; none where systemd has no such unit loaded.
std::optional<std::string> unitPath(sd_bus* bus, const std::string& unit)
{
    sd_bus_message* reply = nullptr;
    BusError error;
    if (sd_bus_call_method(
            bus, kSystemd, kManagerPath, kManager, "GetUnit", error.get(), &reply, "s", unit.c_str())
        < 0)
        return std::nullopt;
    Message held(reply);
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) < 0)
        return std::nullopt;
    return path;
}

// The unit's ActiveState; none where systemd has no such unit loaded.
std::optional<std::string> activeState(sd_bus* bus, const std::string& unit)
{
    const auto path = unitPath(bus, unit);
    char* state = nullptr;
    BusError ignored;
    if (!path
        || sd_bus_get_property_string(bus, kSystemd, path->c_str(), "org.freedesktop.systemd1.Unit",
               "ActiveState", ignored.get(), &state)
            < 0)
        return std::nullopt;
    std::string text = state;
    std::free(state);
    return text;
}

// A stopped unit stays in systemd's memory a moment before it is let go, and
// until then its name cannot be taken again: waits (briefly) for that.
void waitWhileStopped(sd_bus* bus, const std::string& unit)
{
    const auto deadline = Clock::now() + kLetGoLimit;
    while (activeState(bus, unit) == "inactive" && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Stops a unit and clears a failure it ended with, so that systemd forgets it;
// false where systemd had no such unit loaded.
Expected<bool> forget(sd_bus* bus, JobWatch& watch, const std::string& unit)
{
    BusError error;
    auto stopped = runJob(bus, watch, "StopUnit", error, "ss", unit.c_str(), "replace");
    if (!stopped && error.is("org.freedesktop.systemd1.NoSuchUnit"))
        return false;
    if (!stopped)
        return Expected<bool>::failure(stopped.error());
    BusError ignored;
    // Gone already unless it failed: none to clear is no fault.
    (void)sd_bus_call_method(
        bus, kSystemd, kManagerPath, kManager, "ResetFailedUnit", ignored.get(), nullptr, "s", unit.c_str());
    waitWhileStopped(bus, unit);
    return true;
}

// Appends one ("name", variant) property whose variant holds one basic value.
template <typename Value>
int appendProperty(sd_bus_message* message, const char* name, const char* type, Value value)
{
    return sd_bus_message_append(message, "(sv)", name, type, value);
}

int appendStrings(sd_bus_message* message, const std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (const auto& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return sd_bus_message_append_strv(message, pointers.data());
}

// The service's properties: what the job description says, the way the stand-in runs it.
int appendJob(sd_bus_message* message, const JobDescription& job, int output, int error)
{
    int result = 0;
    auto step = [&](int next) {
        if (result >= 0)
            result = next;
    };
    step(sd_bus_message_open_container(message, 'a', "(sv)"));
    step(appendProperty(message, "Description", "s", job.label.c_str()));
    // The start fails when the program cannot be run, as the stand-in's load does.
    step(appendProperty(message, "Type", "s", "exec"));
    // The arguments as they stand: systemd expands no variables in them.
    step(sd_bus_message_open_container(message, 'r', "sv"));
    step(sd_bus_message_append(message, "s", "ExecStartEx"));
    step(sd_bus_message_open_container(message, 'v', "a(sasas)"));
    step(sd_bus_message_open_container(message, 'a', "(sasas)"));
    step(sd_bus_message_open_container(message, 'r', "sasas"));
    step(sd_bus_message_append(message, "s", job.program.c_str()));
    step(appendStrings(message, job.arguments));
    step(sd_bus_message_append(message, "as", 1, "no-env-expand"));
    for (int level = 0; level < 4; ++level)
        step(sd_bus_message_close_container(message));
    step(sd_bus_message_open_container(message, 'r', "sv"));
    step(sd_bus_message_append(message, "s", "Environment"));
    step(sd_bus_message_open_container(message, 'v', "as"));
    step(appendStrings(message, job.environment));
    step(sd_bus_message_close_container(message));
    step(sd_bus_message_close_container(message));
    step(appendProperty(message, "WorkingDirectory", "s", job.workingDirectory.c_str()));
    if (job.userName)
        step(appendProperty(message, "User", "s", job.userName->c_str()));
    if (output >= 0)
        step(appendProperty(message, "StandardOutputFileDescriptor", "h", output));
    if (error >= 0)
        step(appendProperty(message, "StandardErrorFileDescriptor", "h", error));
    step(appendProperty(message, "TimeoutStopUSec", "t", kStopMicroseconds));
    if (job.keepAlive) {
        step(appendProperty(message, "Restart", "s", "always"));
        step(appendProperty(message, "RestartUSec", "t", kRestartMicroseconds));
        step(appendProperty(message, "StartLimitIntervalUSec", "t", std::uint64_t { 0 }));
    } else {
        // Listed with its exit status until it is unloaded.
        step(appendProperty(message, "RemainAfterExit", "b", 1));
    }
    step(sd_bus_message_close_container(message));
    // No auxiliary units.
    step(sd_bus_message_append(message, "a(sa(sv))", 0));
    return result;
}

// A log path's descriptor for systemd; none where the job names no path (systemd's journal keeps it).
Expected<FileDescriptor> outputFor(const std::filesystem::path& path)
{
    if (path.empty())
        return FileDescriptor();
    auto opened = openOutput(path);
    if (!opened)
        return Expected<FileDescriptor>::failure(opened.error());
    return FileDescriptor(*opened);
}

// How the job's program last ended, as systemd saw it; zeros where it did not end.
struct MainExit {
    std::int32_t code = 0;
    std::int32_t status = 0;
};

bool endedBySignal(const MainExit& exit)
{
    return exit.code == CLD_KILLED || exit.code == CLD_DUMPED;
}

MainExit mainExit(sd_bus* bus, const std::string& unit)
{
    MainExit exit;
    const auto path = unitPath(bus, unit);
    if (!path)
        return exit;
    BusError ignored;
    if (sd_bus_get_property_trivial(
            bus, kSystemd, path->c_str(), kService, "ExecMainCode", ignored.get(), 'i', &exit.code)
            < 0
        || sd_bus_get_property_trivial(
               bus, kSystemd, path->c_str(), kService, "ExecMainStatus", ignored.get(), 'i', &exit.status)
            < 0)
        return {};
    return exit;
}

// A program that ran and ended before systemd saw it start fails the start job
// too; it was loaded all the same, and lists its exit. Statuses 200 to 243 are
// systemd's own for a start it could not make.
bool ranAndEnded(const MainExit& exit)
{
    if (endedBySignal(exit))
        return true;
    return exit.code == CLD_EXITED && (exit.status < 200 || exit.status > 243);
}

// Why systemd could not start the job, in the stand-in's words where it has
// them: the step that failed (systemd's EXIT_CHDIR, EXIT_USER, EXIT_EXEC), else
// the start job's result.
std::string startFailure(const MainExit& exit, const JobDescription& job, const std::string& result)
{
    const std::int32_t status = exit.code == CLD_EXITED ? exit.status : 0;
    switch (status) {
    case 200:
        return "cannot enter " + job.workingDirectory.string();
    case 217:
        return "no user " + job.userName.value_or("") + " to run as";
    case 203:
        return "cannot run " + job.program.string();
    default:
        return "systemd could not start it (" + result
            + (status != 0 ? ", exit status " + std::to_string(status) : "") + ")";
    }
}

} // namespace

Expected<std::string> unitOfLabel(const std::string& label)
{
    std::string unit(kPrefix);
    for (const unsigned char c : label) {
        if (std::isalnum(c) && c < 0x80) {
            unit += static_cast<char>(c);
        } else if (c == ':' || c == '_' || c == '.' || c == '-') {
            unit += static_cast<char>(c);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            unit += escaped;
        }
    }
    unit += kSuffix;
    if (label.empty() || unit.size() > kLongestUnit)
        return Expected<std::string>::failure("Label is too long for a systemd unit");
    return unit;
}

std::optional<std::string> labelOfUnit(const std::string& unit)
{
    if (!unit.starts_with(kPrefix) || !unit.ends_with(kSuffix))
        return std::nullopt;
    const std::string_view name
        = std::string_view(unit).substr(kPrefix.size(), unit.size() - kPrefix.size() - kSuffix.size());
    std::string label;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            label += name[i];
            continue;
        }
        if (i + 3 >= name.size() || name[i + 1] != 'x'
            || !std::isxdigit(static_cast<unsigned char>(name[i + 2]))
            || !std::isxdigit(static_cast<unsigned char>(name[i + 3])))
            return std::nullopt;
        const unsigned value
            = static_cast<unsigned>(std::stoul(std::string(name.substr(i + 2, 2)), nullptr, 16));
        label += static_cast<char>(value);
        i += 3;
    }
    // Only a name this program makes is one of its units.
    auto again = unitOfLabel(label);
    if (!again || *again != unit)
        return std::nullopt;
    return label;
}

int list(const SystemRoot&, std::ostream& out)
{
    auto bus = systemBus();
    if (!bus) {
        std::fprintf(stderr, "launchctl: %s\n", bus.error().c_str());
        return 1;
    }
    sd_bus_message* reply = nullptr;
    BusError error;
    const std::string pattern = std::string(kPrefix) + "*" + std::string(kSuffix);
    const char* patterns[] = { pattern.c_str(), nullptr };
    sd_bus_message* call = nullptr;
    int result = sd_bus_message_new_method_call(
        bus->get(), &call, kSystemd, kManagerPath, kManager, "ListUnitsByPatterns");
    Message held(call);
    if (result >= 0)
        result = sd_bus_message_append_strv(call, nullptr);
    if (result >= 0)
        result = sd_bus_message_append_strv(call, const_cast<char**>(patterns));
    if (result >= 0)
        result = sd_bus_call(bus->get(), call, 0, error.get(), &reply);
    Message units(reply);
    if (result < 0) {
        std::fprintf(stderr, "launchctl: cannot list systemd's units: %s\n", error.text(result).c_str());
        return 1;
    }

    struct Line {
        std::string label;
        std::string pid;
        std::int64_t status = 0;
    };
    std::vector<Line> lines;
    result = sd_bus_message_enter_container(reply, 'a', "(ssssssouso)");
    while (result > 0) {
        const char *name, *description, *loadState, *activeState, *subState, *following, *path, *jobType,
            *jobPath;
        std::uint32_t jobId = 0;
        result = sd_bus_message_read(reply, "(ssssssouso)", &name, &description, &loadState, &activeState,
            &subState, &following, &path, &jobId, &jobType, &jobPath);
        if (result <= 0)
            break;
        auto label = labelOfUnit(name);
        // A stopped unit that systemd has not yet let go of is no longer loaded.
        if (!label || std::string_view(activeState) == "inactive")
            continue;
        std::uint32_t pid = 0;
        MainExit exit;
        BusError ignored;
        // A unit gone in between keeps its zeros.
        (void)sd_bus_get_property_trivial(
            bus->get(), kSystemd, path, kService, "MainPID", ignored.get(), 'u', &pid);
        (void)sd_bus_get_property_trivial(
            bus->get(), kSystemd, path, kService, "ExecMainStatus", ignored.get(), 'i', &exit.status);
        (void)sd_bus_get_property_trivial(
            bus->get(), kSystemd, path, kService, "ExecMainCode", ignored.get(), 'i', &exit.code);
        lines.push_back({ *label, pid != 0 ? std::to_string(pid) : "-",
            endedBySignal(exit) ? -exit.status : exit.status });
    }
    if (result < 0) {
        std::fprintf(stderr, "launchctl: systemd's unit list: %s\n", std::strerror(-result));
        return 1;
    }
    std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.label < b.label; });
    out << "PID\tStatus\tLabel\n";
    for (const auto& line : lines)
        out << line.pid << '\t' << line.status << '\t' << line.label << '\n';
    out.flush();
    return out ? 0 : 1;
}

int load(const SystemRoot& root, const std::filesystem::path& plist, std::ostream& err)
{
    auto refuse = [&](const std::string& why) {
        err << plist.string() << ": " << why << "\n";
        return 1;
    };
    auto job = readJobDescription(plist, root);
    if (!job)
        return refuse(job.error());
    // systemd starts no transient socket; the package's own socket unit starts the daemon.
    if (!job->machServices.empty())
        return refuse("MachServices are not supported by this host's launchctl");
    auto unit = unitOfLabel(job->label);
    if (!unit)
        return refuse(unit.error());
    auto output = outputFor(job->standardOutPath);
    if (!output)
        return refuse(output.error());
    auto error = outputFor(job->standardErrorPath);
    if (!error)
        return refuse(error.error());

    auto bus = systemBus();
    if (!bus)
        return refuse(bus.error());
    JobWatch watch;
    if (auto watching = watch.begin(bus->get()); !watching)
        return refuse(watching.error());
    // An unload just done may still hold the name.
    waitWhileStopped(bus->get(), *unit);
    sd_bus_message* call = nullptr;
    int result = sd_bus_message_new_method_call(
        bus->get(), &call, kSystemd, kManagerPath, kManager, "StartTransientUnit");
    Message held(call);
    if (result >= 0)
        result = sd_bus_message_append(call, "ss", unit->c_str(), "fail");
    if (result >= 0)
        result = appendJob(call, *job, output->get(), error->get());
    if (result < 0)
        return refuse(failed("cannot describe the job to systemd", result));
    sd_bus_message* reply = nullptr;
    BusError callError;
    result = sd_bus_call(bus->get(), call, 0, callError.get(), &reply);
    Message replied(reply);
    if (result < 0) {
        if (callError.is("org.freedesktop.systemd1.UnitExists")) {
            err << plist.string() << ": service already loaded\n";
            return 0;
        }
        return refuse(callError.text(result));
    }
    const char* jobPath = nullptr;
    if (const int read = sd_bus_message_read(reply, "o", &jobPath); read < 0)
        return refuse(failed("systemd's reply", read));
    auto started = watch.wait(bus->get(), jobPath);
    if (started && *started == "done")
        return 0;
    const MainExit exit = mainExit(bus->get(), *unit);
    if (started && ranAndEnded(exit))
        return 0;
    const std::string why = started ? startFailure(exit, *job, *started) : started.error();
    // A job that did not start is not left loaded.
    (void)forget(bus->get(), watch, *unit); // the start's failure is the one to tell
    return refuse(why);
}

int unload(const SystemRoot&, const std::filesystem::path& plist, std::ostream& err)
{
    auto label = readJobLabel(plist);
    if (!label) {
        err << plist.string() << ": " << label.error() << "\n";
        return 1;
    }
    auto unit = unitOfLabel(*label);
    if (!unit) {
        err << plist.string() << ": " << unit.error() << "\n";
        return 1;
    }
    auto bus = systemBus();
    if (!bus) {
        err << "launchctl: " << bus.error() << "\n";
        return 1;
    }
    JobWatch watch;
    if (auto watching = watch.begin(bus->get()); !watching) {
        err << "launchctl: " << watching.error() << "\n";
        return 1;
    }
    auto forgotten = forget(bus->get(), watch, *unit);
    if (!forgotten) {
        err << "launchctl: " << forgotten.error() << "\n";
        return 1;
    }
    if (!*forgotten)
        err << plist.string() << ": Could not find specified service\n";
    return 0;
}

} // namespace orvane::launchd::systemd
