// The smallest server to compare the daemon's idle memory with: a program
// blocked in accept() on a Unix socket, one connection open.
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    ::unlink(argv[1]);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        return 1;
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        int client = ::accept(fd, nullptr, nullptr);
        if (client < 0)
            return 1;
    }
}
