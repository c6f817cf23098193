#include "Deployment.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "AppLog.h"

namespace orvane {

namespace {

std::filesystem::path configHome()
{
    // A relative or empty XDG_CONFIG_HOME is passed over in favour of HOME. With neither variable
    // usable the root folder is taken, which keeps the settings path absolute.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/')
        return xdg;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".config";
    return "/";
}

// Callers return this default value instead of their partly filled one, so members accepted before
// the failure are lost with it.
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
    // The unsigned type matters, because isalnum is undefined for negative values. Brackets and
    // colons let "[::1]:8443" through, while "/", "@" and "?" end the check.
    for (unsigned char c : host) {
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
            return false;
    }
    return true;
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
    if (auto member = document.find("SystemRoot"); member != document.end()) {
        if (!member->is_string())
            return unusable(file, "SystemRoot is not a text");
        std::filesystem::path root = member->get<std::string>();
        // A relative root would depend on the folder the application starts in.
        if (!root.is_absolute())
            return unusable(file, "SystemRoot is not an absolute path");
        deployment.systemRoot = root;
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

} // namespace orvane
