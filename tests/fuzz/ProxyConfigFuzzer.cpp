// proxy.conf as the Proxy tab reads it, with its passwords: what decodes is
// written again to a text that decodes the same, and a stored password opens
// under the key or not at all.
#include "app/proxy/Cipher.h"
#include "app/proxy/ProxyConfig.h"
#include "tests/fuzz/FuzzInput.h"

using namespace orvane;

namespace {

void checkPassword(const Cipher& cipher, const std::string& stored)
{
    const std::string clear = decryptPassword(cipher, stored);
    if (clear.empty())
        return;
    FUZZ_REQUIRE(decryptPassword(cipher, encryptPassword(cipher, clear)) == clear);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto config = decodeProxyConfig(fuzz::textOf(data, size));
    if (!config)
        return 0;
    const auto text = encodeProxyConfig(*config);
    FUZZ_REQUIRE(text);
    const auto again = decodeProxyConfig(*text);
    FUZZ_REQUIRE(again && *again == *config);

    Cipher::Key key {};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i);
    static const Cipher cipher(key);
    checkPassword(cipher, config->properties.httpEncryptedPassword);
    checkPassword(cipher, config->properties.httpsEncryptedPassword);
    // The last character's unused bits are not looked at, so only the bytes read back alike.
    if (const auto bytes = decodeBase64(config->properties.httpEncryptedPassword))
        FUZZ_REQUIRE(decodeBase64(encodeBase64(*bytes)) == bytes);
    return 0;
}
