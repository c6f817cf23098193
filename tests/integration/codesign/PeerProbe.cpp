// A client for the peer check: connects to the socket named on its command
// line and holds the connection until the other side closes it; with "exit"
// it leaves at once. When the other side sends a byte, it answers with one
// after "load LIBRARY" has loaded that library, or "swap-vdso" has put
// anonymous code where the kernel's vdso was. With "own-namespace" it runs in
// a user namespace it made and, as the application does, is not dumpable.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Nothing here calls into the vdso once it is gone.
bool swapVdso()
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.size() < 6 || line.compare(line.size() - 6, 6, "[vdso]") != 0)
            continue;
        unsigned long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx", &start, &end) != 2)
            return false;
        void* at = reinterpret_cast<void*>(start);
        return ::munmap(at, end - start) == 0
            && ::mmap(at, end - start, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0)
            == at;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const bool exits = argc == 3 && std::strcmp(argv[2], "exit") == 0;
    const bool loads = argc == 4 && std::strcmp(argv[2], "load") == 0;
    const bool swaps = argc == 3 && std::strcmp(argv[2], "swap-vdso") == 0;
    const bool isolates = argc == 3 && std::strcmp(argv[2], "own-namespace") == 0;
    const bool isolated = argc == 3 && std::strcmp(argv[2], "own-namespace-entered") == 0;
    if (argc < 2 || (argc > 2 && !exits && !loads && !swaps && !isolates && !isolated)) {
        std::fputs(
            "usage: codesign_peer_probe SOCKET [exit | load LIBRARY | swap-vdso | own-namespace]\n", stderr);
        return 2;
    }
    if (isolates) {
        // Started again inside, the program's memory belongs to the namespace.
        if (::unshare(CLONE_NEWUSER) != 0) {
            std::perror("codesign_peer_probe: unshare");
            return 3;
        }
        char entered[] = "own-namespace-entered";
        char* again[] = { argv[0], argv[1], entered, nullptr };
        ::execv("/proc/self/exe", again);
        std::perror("codesign_peer_probe: exec");
        return 1;
    }
    if (isolated && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return 1;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof address.sun_path) {
        std::fputs("codesign_peer_probe: socket path too long\n", stderr);
        return 2;
    }
    std::strcpy(address.sun_path, argv[1]);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        std::perror("codesign_peer_probe: connect");
        return 1;
    }
    if (exits)
        return 0;
    bool changed = !loads && !swaps;
    for (;;) {
        char byte;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got > 0 && !changed) {
            changed = true;
            const char answer = (loads ? ::dlopen(argv[3], RTLD_NOW) != nullptr : swapVdso()) ? '1' : '0';
            if (::write(fd, &answer, 1) != 1)
                return 1;
        }
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        return 0;
    }
}
