#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

#include "platform/launchd/JobDescription.h"
#include "platform/launchd/JobStore.h"
#include "shared/Expected.h"

namespace orvane::launchd {

struct StartedJob {
    // None for a job started on demand: it runs once a client connects.
    std::optional<pid_t> pid;
    unsigned long long startTime = 0;
    pid_t supervisor = 0;
    unsigned long long supervisorStartTime = 0;
};

// Starts `job` under a supervisor process: its own session, none of our
// standard streams or other descriptors, so that launchctl's caller sees its
// output end when launchctl ends. The supervisor waits for the job and then
// records its exit status in `store`, provided the job's record still carries
// `run` (an unload or a later load has not replaced it). A job with services
// is started on demand instead: the supervisor listens on their sockets and
// starts the job whenever a client connects while it does not run. Returns
// once the job runs (or its sockets listen), or the reason it could not be.
Expected<StartedJob> startSupervised(
    const JobDescription& job, const JobStore& store, const std::string& run);

} // namespace orvane::launchd
