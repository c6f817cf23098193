#include "platform/update/Journal.h"

#include <fstream>
#include <sstream>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/update/Installation.h"
#include "platform/update/Unpacking.h"
#include "shared/AtomicFile.h"

namespace orvane::update {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

constexpr const char* kStageNames[] = { "downloading", "unpacking", "swapping", "started" };

// Field 22 of /proc/PID/stat: when the process started, in clock ticks since boot.
std::optional<std::uint64_t> startTime(std::int64_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses; the fields follow its last ')'.
    const auto end = text.rfind(')');
    if (end == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    for (int index = 3; index < 22 && fields >> field; ++index) { }
    std::uint64_t start = 0;
    if (!(fields >> start))
        return std::nullopt;
    return start;
}

std::optional<Journal> readJournal(const fs::path& privateFolder)
{
    auto content = readWholeFile(journalFile(privateFolder), 64 * 1024);
    if (!content)
        return std::nullopt;
    auto root = json::parse(content->begin(), content->end(), nullptr, false);
    Journal journal;
    try {
        journal.build = root.at("build").get<std::int64_t>();
        const auto stage = root.at("stage").get<std::string>();
        const auto* found = std::find(std::begin(kStageNames), std::end(kStageNames), stage);
        if (found == std::end(kStageNames))
            return std::nullopt;
        journal.stage = static_cast<InstallStage>(found - std::begin(kStageNames));
        journal.archive = root.at("archive").get<std::string>();
        journal.staging = root.at("staging").get<std::string>();
        journal.displaced = root.at("displaced").get<std::string>();
        journal.installer = root.at("installer").get<std::int64_t>();
        journal.installerStart = root.at("installerStart").get<std::uint64_t>();
    } catch (const json::exception&) {
        return std::nullopt;
    }
    return journal;
}

bool startsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Staging trees beside the install tree, archives, handshakes and journal drafts.
void removeLeftovers(
    const fs::path& privateFolder, const fs::path& installTree, std::vector<std::string>& done)
{
    std::error_code error;
    const std::string stagingStart = "." + installTree.filename().string() + ".update-";
    // Where the install path is a link, the tree it leads to stays.
    const fs::path live = fs::canonical(installTree, error);
    for (const auto& entry : fs::directory_iterator(installTree.parent_path(), error))
        if (startsWith(entry.path().filename().string(), stagingStart)
            && fs::canonical(entry.path(), error) != live) {
            removeTree(entry.path());
            done.push_back("removed the leftover tree " + entry.path().string());
        }
    // A link that a switch made and had not yet renamed over the install path.
    if (const fs::path link = newLinkBeside(installTree); fs::is_symlink(link, error)) {
        ::unlink(link.c_str());
        done.push_back("removed the leftover link " + link.string());
    }
    const std::string draftStart = "." + journalFile(privateFolder).filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(privateFolder, error)) {
        const auto name = entry.path().filename().string();
        if ((startsWith(name, "build-") && endsWith(name, ".archive"))
            || (startsWith(name, "install-") && (endsWith(name, ".pending") || endsWith(name, ".healthy")))
            || (startsWith(name, draftStart) && endsWith(name, ".tmp"))) {
            ::unlink(entry.path().c_str());
            done.push_back("removed the leftover " + name);
        }
    }
}

} // namespace

fs::path journalFile(const fs::path& privateFolder)
{
    return privateFolder / "installation.json";
}

Journal journalOfThisProcess(std::int64_t build)
{
    Journal journal;
    journal.build = build;
    journal.installer = ::getpid();
    journal.installerStart = startTime(::getpid()).value_or(0);
    return journal;
}

Expected<void> writeJournal(const fs::path& privateFolder, const Journal& journal)
{
    const json document = { { "build", journal.build },
        { "stage", kStageNames[static_cast<int>(journal.stage)] }, { "archive", journal.archive.string() },
        { "staging", journal.staging.string() }, { "displaced", journal.displaced.string() },
        { "installer", journal.installer }, { "installerStart", journal.installerStart } };
    if (auto written = replaceFileAtomically(journalFile(privateFolder), document.dump() + "\n", 0600);
        !written)
        return Expected<void>::failure("cannot write the installation's journal: " + written.error());
    return {};
}

void removeJournal(const fs::path& privateFolder)
{
    ::unlink(journalFile(privateFolder).c_str());
}

std::vector<std::string> recoverInstallation(const fs::path& privateFolder, const fs::path& installTree)
{
    std::vector<std::string> done;
    std::error_code error;
    const bool hasJournal = fs::exists(journalFile(privateFolder), error);
    const auto journal = readJournal(privateFolder);
    if (journal && journal->installer > 0 && startTime(journal->installer) == journal->installerStart
        && journal->installerStart != 0)
        return done;
    if (journal) {
        const auto build = std::to_string(journal->build);
        const bool newInPlace = journal->stage >= InstallStage::swapping
            && buildNamedBy(installTree) == std::to_string(journal->build);
        if (newInPlace && isReportedHealthy(privateFolder, journal->build)) {
            // The journal and the report stay until the old tree has gone, wherever it is.
            removeTree(journal->displaced);
            if (fs::exists(journal->displaced, error)) {
                done.push_back("build " + build + " is kept; its old tree " + journal->displaced.string()
                    + " is removed at a later start");
                return done;
            }
            done.push_back("build " + build + " had reported itself healthy and is kept");
        } else if (!newInPlace) {
            done.push_back("an unfinished installation of build " + build + " was undone before its swap");
        } else if (!fs::is_directory(journal->displaced, error)) {
            done.push_back("build " + build + " had not reported itself healthy, but its old tree "
                + journal->displaced.string() + " is gone; build " + build + " is kept");
        } else if (auto restored = switchTree(installTree, journal->displaced); restored) {
            done.push_back("build " + build + " had not reported itself healthy; the old tree is back");
        } else {
            // Both trees stay, so that nothing is lost.
            done.push_back("build " + build + " could not be rolled back: " + restored.error());
            return done;
        }
    } else if (hasJournal) {
        done.push_back("an unreadable installation journal was removed");
    }
    // The decision stands once the journal has gone; what remains is only left over.
    removeJournal(privateFolder);
    removeLeftovers(privateFolder, installTree, done);
    return done;
}

} // namespace orvane::update
