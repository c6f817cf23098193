#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/update/Updater.h"

namespace orvane {

struct ApplicationBundle;
struct Deployment;

// This installation's updater settings: the deployment's feed and key, the
// running bundle as the tree to replace, the user's private update folder.
// None when the deployment names no feed or no key.
std::optional<update::Updater::Configuration> updaterConfiguration(
    const Deployment& deployment, const ApplicationBundle& bundle, const std::filesystem::path& executable);

// The running application's updater with its dialogs, or none.
std::unique_ptr<update::Updater> makeApplicationUpdater();

} // namespace orvane
