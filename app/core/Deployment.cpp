#include "app/core/Deployment.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/core/ApplicationBundle.h"
#include "platform/log/AppLog.h"
#include "shared/RootOwned.h"

namespace orvane {

namespace {

std::filesystem::path configHome()
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return xdg;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".config";
    return "/";
}

Deployment unusable(const std::filesystem::path& file, const std::string& why)
{
    log::appLog("deployment settings " + file.string() + " ignored, " + why + "\n");
    return {};
}

void ignoredMember(const std::filesystem::path& file, const std::string& why)
{
    log::appLog("deployment setting in " + file.string() + " ignored, " + why + "\n");
}

// A host, optionally with a port: nothing that could change the URL's path,
// user or scheme.
bool isHostName(const std::string& host)
{
    if (host.empty())
        return false;
    for (unsigned char c : host) {
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
            return false;
    }
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

Expected<Deployment::ProxyPasswordKey> proxyPasswordKey(const nlohmann::json& document)
{
    using Key = Deployment::ProxyPasswordKey;
    auto member = document.find("ProxyPasswordKey");
    if (member == document.end())
        return Expected<Key>::failure("the deployment settings have no ProxyPasswordKey");
    const std::string* text = member->get_ptr<const std::string*>();
    Key key {};
    if (!text || text->size() != 2 * key.size())
        return Expected<Key>::failure("the ProxyPasswordKey of the deployment settings is not 64 hex digits");
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int high = hexDigit((*text)[2 * i]);
        const int low = hexDigit((*text)[2 * i + 1]);
        if (high < 0 || low < 0)
            return Expected<Key>::failure(
                "the ProxyPasswordKey of the deployment settings is not 64 hex digits");
        key[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return key;
}

void readUpdateSettings(
    const std::filesystem::path& file, const nlohmann::json& document, Deployment& deployment)
{
    if (auto member = document.find("UpdateFeedURL"); member != document.end()) {
        const std::string* url = member->get_ptr<const std::string*>();
        if (url && url->starts_with("https://"))
            deployment.updateFeedUrl = *url;
        else
            ignoredMember(file, "UpdateFeedURL is not an https address");
    }
    if (auto member = document.find("UpdatePublicKey"); member != document.end()) {
        const std::string* text = member->get_ptr<const std::string*>();
        std::vector<std::uint8_t> key;
        for (std::size_t i = 0; text && text->size() == 64 && i < 32; ++i) {
            const int high = hexDigit((*text)[2 * i]);
            const int low = hexDigit((*text)[2 * i + 1]);
            if (high < 0 || low < 0)
                break;
            key.push_back(static_cast<std::uint8_t>(high << 4 | low));
        }
        if (key.size() == 32)
            deployment.updatePublicKey = std::move(key);
        else
            ignoredMember(file, "UpdatePublicKey is not 64 hex digits");
    }
}

} // namespace

std::filesystem::path standardDeploymentFile()
{
    return configHome() / "orvane-tamrix" / "deployment.json";
}

Deployment readDeployment(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    auto document = nlohmann::json::parse(in, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return unusable(file, "not a JSON object");
    Deployment deployment;
    deployment.proxyPasswordKey = proxyPasswordKey(document);
    readUpdateSettings(file, document, deployment);
    if (auto member = document.find("SystemRoot"); member != document.end()) {
        if (!member->is_string())
            return unusable(file, "SystemRoot is not a text");
        std::filesystem::path root = member->get<std::string>();
        // A relative root would depend on the folder the application starts in.
        if (!root.is_absolute())
            return unusable(file, "SystemRoot is not an absolute path");
        deployment.systemRoot = std::move(root);
    }
    if (auto member = document.find("FirmwareServerHost"); member != document.end()) {
        if (member->is_string() && isHostName(member->get<std::string>()))
            deployment.firmwareServerHost = member->get<std::string>();
        else
            ignoredMember(file, "FirmwareServerHost is not a host name");
    }
    if (auto member = document.find("CertificateAuthorities"); member != document.end()) {
        if (member->is_string() && std::filesystem::path(member->get<std::string>()).is_absolute())
            deployment.certificateAuthorities = member->get<std::string>();
        else
            ignoredMember(file, "CertificateAuthorities is not an absolute path");
    }
    return deployment;
}

DeploymentSources standardDeploymentSources()
{
    DeploymentSources sources;
    sources.trusted = { ApplicationBundle::main().path / "deployment.json",
        std::filesystem::path(ORVANE_SYSTEM_DEPLOYMENT_FILE) };
    sources.user = standardDeploymentFile();
    sources.self = ::geteuid();
    return sources;
}

Deployment loadDeployment(const DeploymentSources& sources)
{
    Deployment trusted;
    for (const auto& file : sources.trusted) {
        std::error_code error;
        if (!std::filesystem::exists(std::filesystem::symlink_status(file, error)))
            continue;
        if (auto safe = onlyRootCanChange(file.string()); !safe) {
            log::appLog("deployment settings " + file.string() + " ignored, " + safe.error() + "\n");
            continue;
        }
        trusted = readDeployment(file);
        break;
    }
    std::error_code error;
    if (sources.user.empty() || !std::filesystem::exists(sources.user, error))
        return trusted;
    auto own = readDeployment(sources.user);
    if (sources.self == 0)
        return own;
    struct stat root { };
    if (::lstat(own.systemRoot.c_str(), &root) == 0 && S_ISDIR(root.st_mode) && root.st_uid == sources.self) {
        own.systemRootOwner = sources.self;
        return own;
    }
    log::appLog("deployment settings " + sources.user.string() + " ignored, their system root "
        + own.systemRoot.string() + " is not the user's own\n");
    return trusted;
}

Deployment loadDeployment()
{
    // Read once: what the start acted on holds for the whole run.
    static const Deployment deployment = loadDeployment(standardDeploymentSources());
    return deployment;
}

} // namespace orvane
