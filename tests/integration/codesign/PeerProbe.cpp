// A client for the peer check: connects to the socket named on its command
// line and holds the connection until the other side closes it; with "exit"
// it leaves at once; with "load LIBRARY" it loads that library when the other
// side sends a byte, and answers with one.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const bool exits = argc == 3 && std::strcmp(argv[2], "exit") == 0;
    const bool loads = argc == 4 && std::strcmp(argv[2], "load") == 0;
    if (argc < 2 || (argc > 2 && !exits && !loads)) {
        std::fputs("usage: codesign_peer_probe SOCKET [exit | load LIBRARY]\n", stderr);
        return 2;
    }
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
    bool loaded = !loads;
    for (;;) {
        char byte;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got > 0 && !loaded) {
            loaded = true;
            const char answer = ::dlopen(argv[3], RTLD_NOW) ? '1' : '0';
            if (::write(fd, &answer, 1) != 1)
                return 1;
        }
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        return 0;
    }
}
