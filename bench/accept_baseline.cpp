// The smallest C++ server to compare the daemon's idle memory with: blocked
// in accept() on a Unix socket, one connection open.
#include <cstring>
#include <iostream>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string path = argv[1];
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        return 1;
    std::cout << "ready" << std::endl;
    for (;;) {
        int client = ::accept(fd, nullptr, nullptr);
        if (client < 0)
            return 1;
    }
}
