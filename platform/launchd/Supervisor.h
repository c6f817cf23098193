#pragma once

#include <string>

#include <sys/types.h>

#include "Expected.h"
#include "JobDescription.h"
#include "JobStore.h"

namespace orvane::launchd {

struct StartedJob {
    pid_t pid = 0;
    unsigned long long startTime = 0;
};

// Starts `job` under a supervisor process: its own session, none of our
// standard streams or other descriptors, so that launchctl's caller sees its
// output end when launchctl ends. The supervisor waits for the job and then
// records its exit status in `store`, provided the job's record still carries
// `run` (an unload or a later load has not replaced it). Returns once the job
// runs, or the reason it could not be started.
Expected<StartedJob> startSupervised(
    const JobDescription& job, const JobStore& store, const std::string& run);

} // namespace orvane::launchd
