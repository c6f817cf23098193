#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shared/ErrorValue.h"
#include "shared/SystemRoot.h"

class QObject;

namespace orvane {

class HelperToolClient;

// The suite's client-certificate folder. The folder belongs to the
// superuser, so changes go through the daemon's shell command; their outcome
// is judged from the files afterwards, never from the daemon's reply.
// Called on the main thread; answers come on the main queue, and only while
// their context object lives.
class CertificateStore {
public:
    // Ends with a slash.
    static constexpr std::string_view kFolder = "/Library/Application Support/Tamrix/clientcert/";
    // Far beyond any certificate; a larger file is not taken.
    static constexpr std::size_t kContentLimit = 16 * 1024 * 1024;

    // `suiteMissing`: the folder does not exist, so the suite is not installed.
    enum class AddOutcome { added, failed, notPlainFile, tooLarge, suiteMissing };
    // The daemon's error, if its command brought one, beside the outcome.
    using AddDone = std::function<void(AddOutcome outcome, OptionalError error)>;
    using RemoveDone = std::function<void(bool removed, OptionalError error)>;

    // `client` may be none: then nothing is sent. `resourcePath`: the
    // bundle's resources, whose takeFile.sh root runs.
    CertificateStore(const SystemRoot& root, HelperToolClient* client, std::string resourcePath);

    const std::filesystem::path& folder() const { return m_folder; }
    std::vector<std::string> list() const;

    // Copies `chosen` into the folder under its own name, replacing a file
    // of that name, as root's with mode 0644. Added means root put it there
    // and the stored file now holds what `chosen` held, so a failed
    // replacement of an existing file is no success. Only a plain file of at
    // most kContentLimit bytes is taken, which is told at once. No other
    // answer when there is no client; a missing folder is told at once.
    void add(const std::filesystem::path& chosen, QObject* context, AddDone done);
    // Removed means no entry of that name is left. No answer without a client.
    void remove(const std::string& name, QObject* context, RemoveDone done);

private:
    SystemRoot m_root;
    HelperToolClient* m_client;
    std::string m_resourcePath;
    std::filesystem::path m_folder;
};

} // namespace orvane
