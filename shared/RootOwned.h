#pragma once

#include <string>

#include <sys/types.h>

#include "shared/Expected.h"

namespace orvane {

// Whether only root (or `alsoOwner`, the daemon's own user) can change the
// file or folder at `path` (absolute, taken as it is: no link is followed)
// and every folder above it: each is owned by one of them and not writable
// by group or others, where a sticky folder of root's may be. A failure
// names the first step that others can change.
Expected<void> onlyRootCanChange(const std::string& path, uid_t alsoOwner = 0);

} // namespace orvane
