// The application as the attack tests use it: signed as the application, it
// guards itself as the application does, asks for the version and, given a
// command, runs it (--every-right: one command of each right; --unload-helper:
// unloads the daemon as a quit does; --status, --start RESOURCES, --stop
// RESOURCES: the suite's twelve agents as the status menu asks for them); it
// prints what it got and then holds its connection.

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/xpc/Connection.h"
#include "tests/integration/attack/HexToken.h"

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4 && argc != 5) {
        std::fputs("usage: attack_genuine_client SOCKET [TOKEN COMMAND|--every-right|--unload-helper|--status"
                   "|--start RESOURCES|--stop RESOURCES]\n",
            stderr);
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
    if (argc == 4 && std::string_view(argv[3]) == "--every-right") {
        // Each command that has a right, and how each answered.
        const auto token = orvane::testing::tokenFromHex(argv[2]);
        using Call = std::function<void(orvane::HelperToolProtocol&, std::function<void(std::string)>)>;
        const auto errorText = [](const orvane::OptionalError& error) {
            return error ? "error " + std::to_string(error->code) + ": " + error->localizedDescription
                         : std::string("ok");
        };
        const std::pair<const char*, Call> calls[] = {
            { "loadAgents",
                [&](auto& proxy, auto done) {
                    proxy.loadAgentsWithPath("/nowhere", { "agent" }, { "0" }, token,
                        [=](orvane::StatusArray, orvane::OptionalError e) { done(errorText(e)); });
                } },
            { "unloadAgents",
                [&](auto& proxy, auto done) {
                    proxy.unloadAgents(
                        "/nowhere", token, [=](orvane::OptionalError e) { done(errorText(e)); });
                } },
            { "uninstall",
                [&](auto& proxy, auto done) {
                    proxy.uninstall("/nowhere", token, [=](orvane::OptionalError e) { done(errorText(e)); });
                } },
            { "checkAgentStatus",
                [&](auto& proxy, auto done) {
                    proxy.checkAgentStatusWithNames({ "agent" }, token,
                        [=](orvane::StatusArray, orvane::OptionalError e) { done(errorText(e)); });
                } },
            { "setUseClientCertificates",
                [&](auto& proxy, auto done) {
                    proxy.setUseClientCertificates(
                        false, token, [=](orvane::OptionalError e) { done(errorText(e)); });
                } },
            { "execShellCommand",
                [&](auto& proxy, auto done) {
                    proxy.execShellCommand("true", token,
                        [=](std::optional<std::string>, orvane::OptionalError e) { done(errorText(e)); });
                } },
        };
        for (const auto& [name, call] : calls) {
            std::promise<std::string> answered;
            auto proxy = connection.remoteObjectProxyWithErrorHandler(
                [&](const orvane::ErrorValue&) { answered.set_value("refused"); });
            call(*proxy, [&](std::string text) { answered.set_value(std::move(text)); });
            auto got = answered.get_future();
            std::printf("%s %s\n", name,
                got.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? got.get().c_str()
                                                                                    : "no answer");
        }
    } else if ((argc == 4 && std::string_view(argv[3]) == "--status")
        || (argc == 5 && (std::string_view(argv[3]) == "--start" || std::string_view(argv[3]) == "--stop"))) {
        // One line: the error, or the agents' pids (0: not running) in catalogue order.
        const auto token = orvane::testing::tokenFromHex(argv[2]);
        const std::string verb = argv[3];
        orvane::Strings labels;
        for (const char* name : { "controlmanager", "triggermanager", "actionmanager", "serialportmanager",
                 "bluetooth", "videomanager", "imageprocessingmanager", "mqttmanager", "appservice",
                 "coordinator", "mcpserver", "logsmanager" })
            labels.push_back(std::string("com.kestrum.orvane.") + name + ".agent");
        std::promise<std::string> answered;
        const auto statuses = [&](orvane::StatusArray pids, orvane::OptionalError error) {
            std::string text = error ? "error " + std::to_string(error->code) : "pids";
            for (const auto pid : pids)
                text += " " + std::to_string(pid);
            answered.set_value(text);
        };
        auto proxy = connection.remoteObjectProxyWithErrorHandler(
            [&](const orvane::ErrorValue&) { answered.set_value("refused"); });
        if (verb == "--status")
            proxy->checkAgentStatusWithNames(labels, token, statuses);
        else if (verb == "--start")
            proxy->loadAgentsWithPath(
                argv[4], labels, orvane::Strings(labels.size(), "true"), token, statuses);
        else
            proxy->unloadAgents(argv[4], token, [&](orvane::OptionalError error) {
                answered.set_value(error ? "error " + std::to_string(error->code) : std::string("stopped"));
            });
        auto got = answered.get_future();
        std::printf("%s\n",
            got.wait_for(std::chrono::seconds(60)) == std::future_status::ready ? got.get().c_str()
                                                                                : "no answer");
    } else if (argc == 4 && std::string_view(argv[3]) == "--unload-helper") {
        // No reply: the connection ends with the daemon.
        connection.remoteObjectProxyWithErrorHandler([](const orvane::ErrorValue&) {})
            ->unloadHelperWithAuth(orvane::testing::tokenFromHex(argv[2]));
        std::printf("unloading\n");
    } else if (argc == 4) {
        std::promise<std::string> output;
        connection
            .remoteObjectProxyWithErrorHandler(
                [&](const orvane::ErrorValue&) { output.set_value("refused"); })
            ->execShellCommand(argv[3], orvane::testing::tokenFromHex(argv[2]),
                [&](std::optional<std::string> text, orvane::OptionalError error) {
                    // The description on a line of its own, after the code.
                    output.set_value(error
                            ? "error " + std::to_string(error->code) + "\n" + error->localizedDescription
                            : "output " + text.value_or(""));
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
