// Loaded with LD_PRELOAD, it blanks its own entry in the process's original
// environment, so that /proc/PID/environ no longer names it.

#include <cstring>

#include <unistd.h>

namespace {

[[gnu::constructor]] void hide()
{
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) == 0)
            std::memcpy(*entry, "XX_PRELOAD=", 11);
    }
}

} // namespace
