// The policy database file of a system root, as each privileged command reads
// it: a right's definition, and the rights a token is granted.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/authorization/Authorization.h"
#include "shared/SystemRoot.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;
using namespace orvane::authorization;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const AuthorizationServices services = [] {
        std::filesystem::create_directories(fuzz::scratchFolder() / "var/db");
        return AuthorizationServices(SystemRoot(fuzz::scratchFolder()));
    }();
    // A file written this moment is never taken from the cache, so each input is parsed.
    fuzz::writeWhole(services.databasePath(), fuzz::textOf(data, size));

    static const std::vector<std::string> rights = { "com.kestrum.mac.orvane.helper.loadAgents",
        "com.kestrum.mac.orvane.helper.execShellCommand", "test.allow", "" };
    for (const auto& right : rights) {
        nlohmann::json definition;
        if (services.rightGet(right, &definition) == errAuthorizationSuccess)
            FUZZ_REQUIRE(!definition.is_discarded());
    }
    AuthorizationRef token = nullptr;
    FUZZ_REQUIRE(services.create(&token) == errAuthorizationSuccess);
    (void)services.copyRights(token, rights, kAuthorizationFlagExtendRights);
    (void)services.copyRights(token, { rights[0] }, kAuthorizationFlagDefaults);
    FUZZ_REQUIRE(services.free(token, kAuthorizationFlagDefaults) == errAuthorizationSuccess);
    return 0;
}
