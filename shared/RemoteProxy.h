#pragma once

#include <functional>
#include <memory>

#include "shared/HelperToolProtocol.h"
#include "shared/WireCodec.h"

namespace orvane {

// The client side of the command interface over any transport: each call
// becomes one request, and its reply handler takes the decoded reply apart
// into the call's reply. A command without reply passes no handler.
using RequestSender
    = std::function<void(wire::Arguments arguments, std::function<void(wire::Reply)> onReply)>;

std::shared_ptr<HelperToolProtocol> makeRemoteProxy(RequestSender send);

} // namespace orvane
