#pragma once

#include <filesystem>
#include <vector>

#include <sys/types.h>

#include "shared/Expected.h"
#include "shared/FileDescriptor.h"

// The service's listening socket, made either by the daemon itself or by the
// job runner that starts the daemon on the first connection and hands it over.
namespace orvane::xpc {

// What every listening socket of the service asks for: the sender of each
// frame. Set before listen, so connections that wait to be accepted have it
// from their first byte. True when the kernel names a sender by its pidfd as
// well as by its pid.
Expected<bool> setListeningOptions(int socket);

// Asks for (or stops asking for) the sender's pidfd with each frame read from
// one connection; false where the kernel refuses.
bool askForSenderPidfds(int socket, bool on);

// Creates the socket file at `path` (a stale socket is replaced) that only
// `owner` and root can connect to, and listens on it.
Expected<FileDescriptor> bindListeningSocket(const std::filesystem::path& path, uid_t owner);

// True when `socket` listens as a unix stream socket bound to `path`.
Expected<void> checkListeningSocket(int socket, const std::filesystem::path& path);

// The listening sockets that the job runner passed on: descriptors from 3 on,
// as many as LISTEN_FDS says (LISTEN_PID, when set, must be this process).
// The variables are removed and the descriptors closed on exec, so that no
// program the daemon runs inherits them.
std::vector<FileDescriptor> takePassedSockets();

} // namespace orvane::xpc
