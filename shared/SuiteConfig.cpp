#include "shared/SuiteConfig.h"

#include <fstream>
#include <sstream>

namespace orvane {

std::optional<nlohmann::json> readSuiteConfig(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    // The last argument turns exceptions off: bad JSON, or an empty file, comes back as a
    // discarded value.
    auto document = nlohmann::json::parse(text.str(), nullptr, false);
    if (document.is_discarded())
        return std::nullopt;
    return document;
}

bool useClientCertificates(const std::optional<nlohmann::json>& document)
{
    if (!document || !document->is_object())
        return false;
    auto client = document->find("Client");
    if (client == document->end() || !client->is_object())
        return false;
    auto member = client->find("UseClientCertificates");
    if (member == client->end())
        return false;
    if (member->is_boolean())
        return member->get<bool>();
    // Going through int64_t keeps non-zero numbers non-zero, even 2^63, which turns negative.
    if (member->is_number_integer() || member->is_number_unsigned())
        return member->get<int64_t>() != 0;
    if (member->is_number_float())
        return member->get<double>() != 0.0;
    return false;
}

} // namespace orvane
