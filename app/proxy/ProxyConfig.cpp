#include "app/proxy/ProxyConfig.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "shared/FileDescriptor.h"

namespace orvane {

namespace {

// proxy.conf is a few hundred bytes; anything this large is not one.
constexpr std::size_t kReadLimit = 1024 * 1024;

using Json = nlohmann::json;

// Exactly one of the two member pointers is set, and it decides the kind: flag for a JSON boolean,
// text for a string.
struct Member {
    const char* key;
    bool ProxyProperties::*flag;
    std::string ProxyProperties::*text;
};

// A row added here becomes required when reading, so files without that key no longer decode.
constexpr Member kMembers[] = {
    { "HTTPProxyEnable", &ProxyProperties::httpEnable, nullptr },
    { "HTTPProxyURL", nullptr, &ProxyProperties::httpURL },
    { "HTTPProxyUsername", nullptr, &ProxyProperties::httpUsername },
    { "HTTPProxyPassword", nullptr, &ProxyProperties::httpEncryptedPassword },
    { "HTTPSProxyEnable", &ProxyProperties::httpsEnable, nullptr },
    { "HTTPSProxyURL", nullptr, &ProxyProperties::httpsURL },
    { "HTTPSProxyUsername", nullptr, &ProxyProperties::httpsUsername },
    { "HTTPSProxyPassword", nullptr, &ProxyProperties::httpsEncryptedPassword },
    { "NoProxy", nullptr, &ProxyProperties::no },
};

} // namespace

std::optional<ProxyConfig> decodeProxyConfig(std::string_view text)
{
    // The false turns exceptions off: text that does not parse gives a discarded value, which is
    // no object and fails the next test.
    const Json document = Json::parse(text, nullptr, false);
    if (!document.is_object())
        return std::nullopt;
    const auto properties = document.find("Properties");
    if (properties == document.end() || !properties->is_object())
        return std::nullopt;

    ProxyConfig config;
    for (const auto& member : kMembers) {
        // A missing key ends the decoding, so the defaults in ProxyProperties never stand in for
        // one.
        const auto value = properties->find(member.key);
        if (value == properties->end())
            return std::nullopt;
        if (member.flag) {
            if (!value->is_boolean())
                return std::nullopt;
            config.properties.*member.flag = value->get<bool>();
        } else {
            if (!value->is_string())
                return std::nullopt;
            config.properties.*member.text = value->get<std::string>();
        }
    }
    return config;
}

std::optional<ProxyConfig> readProxyConfig(const std::filesystem::path& file)
{
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return std::nullopt;
    std::string text;
    if (!readAll(fd.get(), text, kReadLimit))
        return std::nullopt;
    return decodeProxyConfig(text);
}

Expected<std::string> encodeProxyConfig(const ProxyConfig& config)
{
    // nlohmann's objects keep their members sorted by key.
    Json properties = Json::object();
    for (const auto& member : kMembers) {
        if (member.flag)
            properties[member.key] = config.properties.*member.flag;
        else
            properties[member.key] = config.properties.*member.text;
    }
    const Json document = { { "Properties", std::move(properties) } };
    try {
        // dump throws on a string that is not UTF-8, and that becomes the failure's text. The 2 is
        // the indent.
        return document.dump(2) + "\n";
    } catch (const Json::exception& e) {
        return Expected<std::string>::failure(e.what());
    }
}

} // namespace orvane
