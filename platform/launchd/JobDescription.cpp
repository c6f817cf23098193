#include "platform/launchd/JobDescription.h"

#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

namespace orvane::launchd {

namespace {

// Used only when the description sets no PATH of its own. These folders are not resolved against
// the system root.
constexpr const char* kDefaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";
// The label names the job's state file, so it must be one plain file name.
constexpr std::size_t kLongestLabel = 200;

// A NUL would silently cut an argument or a variable short at exec.
bool hasNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

Expected<nlohmann::json> readDocument(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Expected<nlohmann::json>::failure("Could not open the job description");
    std::ostringstream text;
    text << in.rdbuf();
    // Parsed without exceptions: an empty or cut-off file gives a discarded value and so the same
    // error as a document that is not an object.
    nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
    if (document.is_discarded() || !document.is_object())
        return Expected<nlohmann::json>::failure("Invalid property list");
    return document;
}

bool isPlainName(const std::string& text)
{
    // Emptiness is tested first because front() needs a character. The leading dot rules out "."
    // and "..", and the explicit length 2 keeps the NUL in the search set, which would otherwise
    // end at it. "com.example.job" passes; ".job" and "a/b" do not.
    return !text.empty() && text.size() <= kLongestLabel && text.front() != '.'
        && text.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

Expected<std::string> labelOf(const nlohmann::json& document)
{
    auto label = document.find("Label");
    if (label == document.end() || !label->is_string())
        return Expected<std::string>::failure("Label is missing or not a string");
    const auto& text = label->get_ref<const std::string&>();
    if (!isPlainName(text))
        return Expected<std::string>::failure("Label is not a valid job label");
    return text;
}

// Each service is true, or a dictionary that may name the socket's owner by uid.
bool machServices(const nlohmann::json& document, const SystemRoot& root, std::vector<MachService>& services,
    std::string& error)
{
    // A job without services is valid, and the list stays empty.
    auto found = document.find("MachServices");
    if (found == document.end())
        return true;
    if (!found->is_object()) {
        error = "MachServices is not a dictionary";
        return false;
    }
    for (const auto& [name, value] : found->items()) {
        // The name names the socket file.
        if (!isPlainName(name)) {
            error = "MachServices has an invalid name";
            return false;
        }
        // The owner stays unset for a plain true and for a dictionary without SockPathOwner.
        MachService service { name, serviceSocketPath(root, name), std::nullopt };
        if (value.is_object()) {
            auto owner = value.find("SockPathOwner");
            if (owner != value.end()) {
                // Negative numbers and fractions are not unsigned and fail at once. The largest id
                // taken is 4294967294, as the next one is uid_t's -1, which calls such as chown
                // read as "no change". The range is tested before the cast, or 4294967296 would
                // wrap round to 0, the superuser.
                if (!owner->is_number_unsigned() || owner->get<unsigned long long>() > 0xfffffffeULL) {
                    error = "MachServices." + name + ".SockPathOwner is not a user id";
                    return false;
                }
                service.owner = static_cast<uid_t>(owner->get<unsigned long long>());
            }
        } else if (value != true) {
            // Here end false, 1 and the text "true", since only the JSON boolean equals true.
            error = "MachServices." + name + " is neither true nor a dictionary";
            return false;
        }
        services.push_back(std::move(service));
    }
    return true;
}

// An optional system path: absent gives an empty path, anything but an absolute path text is an error.
bool systemPath(const nlohmann::json& document, const char* key, const SystemRoot& root,
    std::filesystem::path& resolved, std::string& error)
{
    auto value = document.find(key);
    if (value == document.end())
        return true;
    // The order matters: get_ref throws on a value of another kind, and front() needs a text that
    // is not empty.
    if (!value->is_string() || value->get_ref<const std::string&>().empty()
        || value->get_ref<const std::string&>().front() != '/'
        || hasNul(value->get_ref<const std::string&>())) {
        error = std::string(key) + " is not an absolute path";
        return false;
    }
    resolved = root.resolve(value->get_ref<const std::string&>());
    return true;
}

} // namespace

// The name goes into the path as it is, so it must be one plain file name; machServices checks
// that before calling. For "a.b" the path to resolve is "/var/run/a.b.sock".
std::filesystem::path serviceSocketPath(const SystemRoot& root, const std::string& service)
{
    return root.resolve("/var/run/" + service + ".sock");
}

Expected<JobDescription> readJobDescription(const std::filesystem::path& file, const SystemRoot& root)
{
    using Result = Expected<JobDescription>;
    auto document = readDocument(file);
    if (!document)
        return Result::failure(document.error());
    auto label = labelOf(*document);
    if (!label)
        return Result::failure(label.error());

    JobDescription job;
    job.label = *label;

    auto arguments = document->find("ProgramArguments");
    if (arguments == document->end() || !arguments->is_array() || arguments->empty())
        return Result::failure("ProgramArguments is missing or empty");
    for (const auto& argument : *arguments) {
        if (!argument.is_string() || hasNul(argument.get_ref<const std::string&>()))
            return Result::failure("ProgramArguments holds a value that is not a plain string");
        job.arguments.push_back(argument.get<std::string>());
    }
    if (!job.arguments.front().starts_with('/'))
        return Result::failure("ProgramArguments[0] is not an absolute path");
    job.program = root.resolve(job.arguments.front());
    job.arguments.front() = job.program.string();

    std::string error;
    if (!systemPath(*document, "StandardOutPath", root, job.standardOutPath, error)
        || !systemPath(*document, "StandardErrorPath", root, job.standardErrorPath, error)
        || !systemPath(*document, "WorkingDirectory", root, job.workingDirectory, error))
        return Result::failure(error);
    if (job.workingDirectory.empty())
        job.workingDirectory = root.path();
    if (!machServices(*document, root, job.machServices, error))
        return Result::failure(error);

    if (auto keepAlive = document->find("KeepAlive"); keepAlive != document->end()) {
        if (!keepAlive->is_boolean())
            return Result::failure("KeepAlive is not a boolean");
        job.keepAlive = keepAlive->get<bool>();
    }
    if (auto user = document->find("UserName"); user != document->end()) {
        if (!user->is_string() || !isPlainName(user->get_ref<const std::string&>()))
            return Result::failure("UserName is not a user name");
        job.userName = user->get<std::string>();
    }

    std::map<std::string, std::string> environment;
    if (auto variables = document->find("EnvironmentVariables"); variables != document->end()) {
        if (!variables->is_object())
            return Result::failure("EnvironmentVariables is not a dictionary");
        for (const auto& [name, value] : variables->items()) {
            if (!value.is_string() || hasNul(value.get_ref<const std::string&>()))
                return Result::failure("EnvironmentVariables." + name + " is not a plain string");
            if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos)
                return Result::failure("EnvironmentVariables has an invalid name");
            environment[name] = value.get<std::string>();
        }
    }
    environment.try_emplace("PATH", kDefaultPath);
    environment["ORVANE_SYSTEM_ROOT"] = root.path().string();
    for (const auto& [name, value] : environment)
        job.environment.push_back(name + "=" + value);
    return job;
}

// Gives the label even of a job whose other keys would make readJobDescription fail.
Expected<std::string> readJobLabel(const std::filesystem::path& file)
{
    auto document = readDocument(file);
    if (!document)
        return Expected<std::string>::failure(document.error());
    return labelOf(*document);
}

} // namespace orvane::launchd
