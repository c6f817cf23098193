#include "Deployment.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "AppLog.h"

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
    auto member = document.find("SystemRoot");
    if (member == document.end())
        return {};
    if (!member->is_string())
        return unusable(file, "SystemRoot is not a text");
    std::filesystem::path root = member->get<std::string>();
    // A relative root would depend on the folder the application starts in.
    if (!root.is_absolute())
        return unusable(file, "SystemRoot is not an absolute path");
    return { root };
}

} // namespace orvane
