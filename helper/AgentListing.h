#pragma once

#include <string_view>

#include "shared/HelperToolProtocol.h"

namespace orvane {

// Fills one status per requested label from launchd listing lines
// ("PID\tStatus\tLabel"): 2 when the first matching line's first field is a
// positive number, 1 when it is not, 0 when no line carries the label.
StatusArray statusesFromListing(std::string_view listing, const Strings& labels);

// The first field as the platform reads an integer: leading white space and a
// sign accepted, reading stops at the first non-digit, no digits give 0.
long long leadingInteger(std::string_view field);

} // namespace orvane
