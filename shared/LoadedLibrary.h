#pragma once

#include "shared/Expected.h"

// Libraries loaded on first use instead of being linked, so that a process
// maps them only once it needs them.
namespace orvane {

// Loads `soname` from the system's library folders; `what` names it in the
// error. Never closed: its code may stay in use until the process ends.
Expected<void*> loadLibrary(const char* soname, const char* what);

// The address of the function `name` of a loaded `library`. A library or
// function that cannot be found ends the process, as it would have ended its
// start had the library been linked.
void* libraryFunction(const Expected<void*>& library, const char* what, const char* name);

} // namespace orvane

// Declares `name`, the loaded library's function of that name and type,
// taken from `resolve` (a name to its address) on its first call.
#define ORVANE_LIBRARY_FUNCTION(resolve, name)                                                               \
    template <typename... Arguments> auto name(Arguments... arguments)                                       \
    {                                                                                                        \
        static const auto resolved = reinterpret_cast<decltype(&::name)>(resolve(#name));                    \
        return resolved(arguments...);                                                                       \
    }
