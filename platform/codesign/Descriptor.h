#pragma once

#include "shared/FileDescriptor.h"

namespace orvane::codesign::detail {

using Descriptor = orvane::FileDescriptor;

} // namespace orvane::codesign::detail
