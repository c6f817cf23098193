#pragma once

#include <string>
#include <string_view>

#include "platform/authorization/Authorization.h"

// The host's judge of rights: polkit, asked over the system bus.
namespace orvane::authorization::polkit {

// The polkit action of a right: polkit takes only [a-z0-9.-] in an action's
// name, so the right's name in lower case (the rights stay distinct).
std::string actionFor(std::string_view right);

struct Verdict {
    OSStatus status = errAuthorizationDenied;
    RefusalCause cause = RefusalCause::unstated;
};

// Whether `subject` may use the action of `right`, allowing the desktop's
// authentication agent to ask for a password when `allowInteraction`.
// errAuthorizationSuccess only on polkit's yes for a subject that still runs
// after the answer; a dismissed question is errAuthorizationCanceled; a
// question that nobody could ask (no authentication agent, or interaction
// not allowed) is errAuthorizationInteractionNotAllowed; every other outcome,
// a bus or polkit that does not answer included, is errAuthorizationDenied.
// polkit's no says whether the subject is outside every active session.
Verdict checkAuthorization(std::string_view right, const Subject& subject, bool allowInteraction);

} // namespace orvane::authorization::polkit
