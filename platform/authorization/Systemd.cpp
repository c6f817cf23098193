#include "platform/authorization/Systemd.h"

#include "shared/LoadedLibrary.h"

namespace orvane::authorization::systemd {

Expected<void*> library()
{
    // Never closed: the kept bus connection runs its code.
    static const Expected<void*> loaded = loadLibrary(ORVANE_SYSTEMD_LIBRARY, "the system library");
    return loaded;
}

namespace detail {

void* function(const char* name)
{
    return libraryFunction(library(), "the system library " ORVANE_SYSTEMD_LIBRARY, name);
}

} // namespace detail

} // namespace orvane::authorization::systemd
