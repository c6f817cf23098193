#include "shared/PlainFile.h"

namespace orvane {

PlainFile openPlainFileAt(int folder, const char* name, int flags)
{
    PlainFile file;
    file.fd.reset(::openat(folder, name, flags));
    if (file.fd.get() < 0)
        file.failure = PlainFile::Failure::open;
    else if (::fstat(file.fd.get(), &file.status) != 0)
        file.failure = PlainFile::Failure::examine;
    else if (!S_ISREG(file.status.st_mode))
        file.failure = PlainFile::Failure::notPlain;
    return file;
}

} // namespace orvane
