#include "shared/ErrorValue.h"

#include <cstring>

namespace orvane {

ErrorValue ErrorValue::osStatus(int64_t status)
{
    return { NSOSStatusErrorDomain, status,
        "The operation couldn’t be completed. (OSStatus error " + std::to_string(status) + ".)" };
}

ErrorValue ErrorValue::osStatus(int64_t status, std::string description)
{
    return { NSOSStatusErrorDomain, status, std::move(description) };
}

ErrorValue ErrorValue::posix(int64_t code)
{
    // strerror is asked only for codes 1 to 255; 0, negative and larger codes read "Unknown
    // error".
    std::string text = code > 0 && code < 256 ? std::strerror(static_cast<int>(code)) : "Unknown error";
    return { NSPOSIXErrorDomain, code, "The operation couldn’t be completed. " + text };
}

ErrorValue ErrorValue::transport(int64_t code, std::string description)
{
    return { OrvaneXPCErrorDomain, code, std::move(description) };
}

std::string describe(const OptionalError& error)
{
    if (!error)
        return "(null)";
    return "Error Domain=" + error->domain + " Code=" + std::to_string(error->code) + " \""
        + error->localizedDescription + "\"";
}

} // namespace orvane
