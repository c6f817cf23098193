#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QCoreApplication>
#include <QFileSystemWatcher>
#include <QSignalSpy>

#include "app/core/InstalledProgramWatch.h"
#include "tests/fixtures/TempFolder.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const char* content)
{
    std::ofstream(path) << content;
}

// The program's folder as a package leaves it: removed (the program, then
// the folder), or upgraded (a new file renamed over the program, as dpkg
// does). The watch answers only for a program that is gone.
TEST(InstalledProgramWatch, TellsOnlyWhenTheProgramIsGone)
{
    struct Case {
        const char* name;
        void (*change)(const fs::path& folder, const fs::path& program);
        bool removed;
    };
    const Case cases[] = {
        { "the program removed", [](const fs::path&, const fs::path& program) { fs::remove(program); },
            true },
        { "the folder removed", [](const fs::path& folder, const fs::path&) { fs::remove_all(folder); },
            true },
        { "the program replaced by a new one",
            [](const fs::path& folder, const fs::path& program) {
                writeFile(folder / "orvane-tamrix.dpkg-new", "new");
                fs::rename(folder / "orvane-tamrix.dpkg-new", program);
            },
            false },
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TempFolder parent("orvane-installed-");
        const auto folder = parent.path() / "orvane-tamrix";
        const auto program = folder / "orvane-tamrix";
        fs::create_directories(folder);
        writeFile(program, "old");
        InstalledProgramWatch watch(QString::fromStdString(program.string()));
        QSignalSpy removed(&watch, &InstalledProgramWatch::removed);
        // A second watch of the folder proves the change has been seen.
        QFileSystemWatcher barrier({ QString::fromStdString(folder.string()) });
        QSignalSpy seen(&barrier, &QFileSystemWatcher::directoryChanged);
        each.change(folder, program);
        ASSERT_TRUE(seen.wait(5000));
        // The watch's own notice came with the barrier's.
        QCoreApplication::processEvents();
        if (each.removed && removed.count() == 0)
            removed.wait(5000);
        EXPECT_EQ(removed.count(), each.removed ? 1 : 0);
    }
}

} // namespace
} // namespace orvane::testing
