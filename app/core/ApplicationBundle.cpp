#include "app/core/ApplicationBundle.h"

#include <iterator>
#include <system_error>

#include "SigningAnchor.h"
#include "shared/HelperToolProtocol.h"

namespace orvane {

ApplicationBundle ApplicationBundle::main()
{
    std::error_code error;
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return at(error ? std::filesystem::current_path(error) : executable.parent_path());
}

ApplicationBundle ApplicationBundle::at(const std::filesystem::path& folder)
{
    ApplicationBundle bundle { folder, std::nullopt, ORVANE_BUILD_NUMBER };
    std::error_code error;
    if (auto resources = folder / "Resources"; std::filesystem::is_directory(resources, error))
        bundle.resourcePath = resources.string();
    return bundle;
}

codesign::Requirement helperRequirement()
{
    return { std::vector<std::uint8_t>(std::begin(kSigningAnchorKey), std::end(kSigningAnchorKey)),
        std::string(kHelperServiceName), ORVANE_TEAM_IDENTIFIER };
}

} // namespace orvane
