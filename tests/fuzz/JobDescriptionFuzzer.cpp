// A job description file as `launchctl load` reads it.
#include "platform/launchd/JobDescription.h"
#include "shared/SystemRoot.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const SystemRoot root(fuzz::scratchFolder());
    static const auto file = fuzz::scratchFolder() / "job.plist";
    fuzz::writeWhole(file, fuzz::textOf(data, size));

    const auto label = launchd::readJobLabel(file);
    const auto job = launchd::readJobDescription(file, root);
    if (!job)
        return 0;
    FUZZ_REQUIRE(label && *label == job->label);
    FUZZ_REQUIRE(!job->label.empty() && job->label.find('/') == std::string::npos);
    FUZZ_REQUIRE(!job->arguments.empty() && job->arguments.front() == job->program.string());
    FUZZ_REQUIRE(job->program.string().starts_with(root.path().string()));
    return 0;
}
