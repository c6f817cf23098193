#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include "shared/Expected.h"
#include "shared/LoadedLibrary.h"

// The system library's bus and login functions under their own names, each
// resolved on its first call. The library is loaded then, so that a daemon
// on the stand-ins never maps it and what it links.
namespace orvane::authorization::systemd {

// The library, loaded on the first call by the name it was built against and
// kept for the process's life.
Expected<void*> library();

namespace detail {

// The address of the library's function `name`; a loaded library that lacks
// it ends the process, as it would have ended its start had it been linked.
void* function(const char* name);

} // namespace detail

ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_open_system)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_flush_close_unref)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_can_send)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_get_fd)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_get_events)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_get_timeout)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_process)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_call_async)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_message_new_method_call)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_message_unref)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_message_is_method_error)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_message_open_container)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_message_close_container)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_message_enter_container)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_message_append)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_bus_message_read)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_pid_get_session)
ORVANE_LIBRARY_FUNCTION(detail::function, sd_session_is_active)

} // namespace orvane::authorization::systemd
