#include "shared/LoadedLibrary.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <dlfcn.h>

namespace orvane {

Expected<void*> loadLibrary(const char* soname, const char* what)
{
    if (void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL))
        return handle;
    const char* why = ::dlerror();
    return Expected<void*>::failure(
        std::string("cannot load ") + what + " " + soname + ": " + (why ? why : "unknown error"));
}

void* libraryFunction(const Expected<void*>& library, const char* what, const char* name)
{
    void* address = library ? ::dlsym(*library, name) : nullptr;
    if (!address) {
        const char* why = library ? ::dlerror() : nullptr;
        std::fprintf(stderr, "%s cannot give %s: %s\n", what, name,
            library ? (why ? why : "unknown error") : library.error().c_str());
        std::abort();
    }
    return address;
}

} // namespace orvane
