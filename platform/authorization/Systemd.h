#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include "shared/Expected.h"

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

#define ORVANE_SYSTEMD_FUNCTION(name)                                                                        \
    template <typename... Arguments> auto name(Arguments... arguments)                                       \
    {                                                                                                        \
        static const auto resolved = reinterpret_cast<decltype(&::name)>(detail::function(#name));           \
        return resolved(arguments...);                                                                       \
    }

ORVANE_SYSTEMD_FUNCTION(sd_bus_open_system)
ORVANE_SYSTEMD_FUNCTION(sd_bus_flush_close_unref)
ORVANE_SYSTEMD_FUNCTION(sd_bus_can_send)
ORVANE_SYSTEMD_FUNCTION(sd_bus_get_fd)
ORVANE_SYSTEMD_FUNCTION(sd_bus_get_events)
ORVANE_SYSTEMD_FUNCTION(sd_bus_get_timeout)
ORVANE_SYSTEMD_FUNCTION(sd_bus_process)
ORVANE_SYSTEMD_FUNCTION(sd_bus_call_async)
ORVANE_SYSTEMD_FUNCTION(sd_bus_message_new_method_call)
ORVANE_SYSTEMD_FUNCTION(sd_bus_message_unref)
ORVANE_SYSTEMD_FUNCTION(sd_bus_message_is_method_error)
ORVANE_SYSTEMD_FUNCTION(sd_bus_message_open_container)
ORVANE_SYSTEMD_FUNCTION(sd_bus_message_close_container)
ORVANE_SYSTEMD_FUNCTION(sd_bus_message_enter_container)
ORVANE_SYSTEMD_FUNCTION(sd_bus_message_append)
ORVANE_SYSTEMD_FUNCTION(sd_bus_message_read)
ORVANE_SYSTEMD_FUNCTION(sd_pid_get_session)
ORVANE_SYSTEMD_FUNCTION(sd_session_is_active)

#undef ORVANE_SYSTEMD_FUNCTION

} // namespace orvane::authorization::systemd
