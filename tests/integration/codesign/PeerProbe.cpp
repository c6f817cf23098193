// A client for the peer check: connects to the socket named on its command
// line and holds the connection until the other side closes it; with "exit"
// it leaves at once.

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "exit") != 0)) {
        std::fputs("usage: codesign_peer_probe SOCKET [exit]\n", stderr);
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
    if (argc == 3)
        return 0;
    for (;;) {
        char byte;
        const ssize_t got = ::read(fd, &byte, 1);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        return 0;
    }
}
