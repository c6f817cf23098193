// The application as the attack tests use it: signed as the application, it
// guards itself as the application does, asks for the version and, given a
// command, runs it; it prints what it got and then holds its connection.

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "platform/xpc/Connection.h"
#include "tests/integration/attack/HexToken.h"

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fputs("usage: attack_genuine_client SOCKET [TOKEN COMMAND]\n", stderr);
        return 2;
    }
    const std::string socket = argv[1];
    orvane::xpc::guardFromOwnUser(socket);
    orvane::xpc::Connection connection("com.kestrum.mac.orvane.helper", socket);
    connection.resume();

    std::promise<std::string> version;
    connection
        .remoteObjectProxyWithErrorHandler([&](const orvane::ErrorValue&) { version.set_value("refused"); })
        ->getVersionWithReply([&](std::string text) { version.set_value("version " + text); });
    auto answer = version.get_future();
    std::printf("%s\n",
        answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? answer.get().c_str()
                                                                               : "no answer");
    if (argc == 4) {
        std::promise<std::string> output;
        connection
            .remoteObjectProxyWithErrorHandler(
                [&](const orvane::ErrorValue&) { output.set_value("refused"); })
            ->execShellCommand(argv[3], orvane::testing::tokenFromHex(argv[2]),
                [&](std::optional<std::string> text, orvane::OptionalError error) {
                    output.set_value(
                        error ? "error " + std::to_string(error->code) : "output " + text.value_or(""));
                });
        auto got = output.get_future();
        std::printf("%s\n",
            got.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? got.get().c_str()
                                                                                : "no answer");
    }
    std::fflush(stdout);
    // Held until the test ends it.
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}
