#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "SystemRoot.h"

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
    static constexpr std::string_view kStagingParent = "/tmp/";

    // `client` may be none: then nothing is sent.
    CertificateStore(const SystemRoot& root, HelperToolClient* client);

    const std::filesystem::path& folder() const { return m_folder; }
    std::vector<std::string> list() const;

    // Copies `chosen` into the folder under its own name, replacing a file
    // of that name. Added means the stored file now holds what `chosen` held,
    // so a failed replacement of an existing file is no success. No answer
    // when there is no client.
    void add(const std::filesystem::path& chosen, QObject* context, std::function<void(bool added)> done);
    // Removed means no entry of that name is left. No answer without a client.
    void remove(const std::string& name, QObject* context, std::function<void(bool removed)> done);

    // The staging folders of adds under way live in here.
    std::filesystem::path stagingParent() const { return m_root.resolve(kStagingParent); }

private:
    SystemRoot m_root;
    HelperToolClient* m_client;
    std::filesystem::path m_folder;
};

} // namespace orvane
