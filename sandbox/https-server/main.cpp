// A small static HTTPS server for the sandbox and the tests: it serves the
// files of one folder on 127.0.0.1 and can be told to answer chosen paths
// with a chosen HTTP status (see README.md beside this file).

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace fs = std::filesystem;

namespace {

// What the command line sets. An empty statusFile or logFile switches that feature off, and port 0
// lets the system pick a free port, which the port file then reports.
struct Options {
    fs::path root;
    fs::path certificate;
    fs::path key;
    fs::path portFile;
    fs::path statusFile;
    fs::path logFile;
    int port = 0;
};

// Tested before each read of up to 4096 bytes, so a request can end a little above it: at most
// 16383 + 4096 = 20479 bytes.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// Bounds each blocking wait on a client's socket, not the connection as a whole.
constexpr int kIdleSeconds = 30;

std::mutex logMutex;

[[noreturn]] void usage()
{
    std::fputs("usage: orvane-https-server --root DIR --certificate PEM --key PEM --port-file FILE\n"
               "                           [--port N] [--statuses FILE] [--log FILE]\n",
        stderr);
    std::exit(64);
}

// Ends the whole process, so it fits start-up and the accept loop but not trouble with a single
// connection.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "orvane-https-server: %s\n", what.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

// Takes the arguments as pairs of name and value: a name without a value ends in usage(), and a
// repeated option keeps its last value.
Options parseOptions(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (i + 1 >= argc)
            usage();
        std::string value = argv[++i];
        if (name == "--root")
            options.root = value;
        else if (name == "--certificate")
            options.certificate = value;
        else if (name == "--key")
            options.key = value;
        else if (name == "--port-file")
            options.portFile = value;
        else if (name == "--statuses")
            options.statusFile = value;
        else if (name == "--log")
            options.logFile = value;
        else if (name == "--port")
            options.port = std::atoi(value.c_str());
        else
            usage();
    }
    if (options.root.empty() || options.certificate.empty() || options.key.empty()
        || options.portFile.empty())
        usage();
    return options;
}

// How a body's end is told: by its announced length, only by the
// connection's close, or by chunks.
enum class Framing { length, close, chunked };

// Lines "STATUS PATH" (that path answers with the status), "cut PATH" (its
// 200 answer is cut off halfway through the body), "cut-at BYTES PATH" (cut
// off after that many bytes), "drip MS PATH" (its body comes one byte every
// MS milliseconds) and "frame close|chunked PATH"; read again for every
// request so that a caller can change the answers while the server runs.
struct Answers {
    std::map<std::string, int> statuses;
    // Where a cut path's body ends; none: halfway.
    std::map<std::string, std::optional<std::uintmax_t>> cuts;
    std::map<std::string, int> drips;
    std::map<std::string, Framing> framings;
};

Answers readAnswers(const fs::path& file)
{
    Answers answers;
    if (file.empty())
        return answers;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first, path;
        int number = 0;
        if (!(fields >> first))
            continue;
        std::string word;
        std::uintmax_t bytes = 0;
        if (first == "drip" && fields >> number >> path && number > 0)
            answers.drips[path] = number;
        else if (first == "cut" && fields >> path)
            answers.cuts[path] = std::nullopt;
        else if (first == "cut-at" && fields >> bytes >> path)
            answers.cuts[path] = bytes;
        else if (first == "frame" && fields >> word >> path && (word == "close" || word == "chunked"))
            answers.framings[path] = word == "close" ? Framing::close : Framing::chunked;
        else if (std::istringstream(first) >> number && fields >> path && number >= 100 && number <= 999)
            answers.statuses[path] = number;
    }
    return answers;
}

std::string reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// An error page of several lines, as real servers send.
std::string errorPage(int status)
{
    const std::string title = std::to_string(status) + " " + reasonPhrase(status);
    return "<html>\n<head><title>" + title + "</title></head>\n<body>\n<h1>" + title
        + "</h1>\n</body>\n</html>\n";
}

// Returns none when a % is not followed by two hex digits: "/a%20b" becomes "/a b", while "/a%2"
// is refused.
std::optional<std::string> percentDecode(std::string_view text)
{
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            decoded += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1]))
            || !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
    }
    // A decoded %00 would cut the name short wherever the path is used as a C string.
    if (decoded.find('\0') != std::string::npos)
        return std::nullopt;
    return decoded;
}

// The file under the root that a request path names; none for a path that
// would leave the root.
std::optional<fs::path> resolve(const fs::path& root, const std::string& path)
{
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    fs::path resolved = root;
    // The path is already decoded, so "%2e%2e" arrives here as ".." and is refused too.
    for (const auto& part : fs::path(path.substr(1))) {
        if (part == "..")
            return std::nullopt;
        if (part.empty() || part == ".")
            continue;
        resolved /= part;
    }
    // The loop above does not stop a symbolic link, or "//etc/x", whose leading "/" part replaces
    // the root when appended. Comparing the resolved paths does. weakly_canonical accepts names
    // that do not exist, so a missing file is left for respond() to answer.
    std::error_code error;
    auto real = fs::weakly_canonical(resolved, error);
    auto realRoot = fs::weakly_canonical(root, error);
    if (error)
        return std::nullopt;
    // With the root /srv/www, the file /srv/www/a gives "a" and passes, the root itself gives ".",
    // and /srv/x gives "../x" and is refused.
    auto relative = real.lexically_relative(realRoot);
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    return real;
}

std::string folderIndex(const fs::path& folder, const std::string& path)
{
    std::string page = "<html>\n<head><title>Index of " + path + "</title></head>\n<body>\n<ul>\n";
    // With an error code passed in, a folder that cannot be opened gives an empty list instead of
    // an exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        page += "<li>" + entry.path().filename().string() + "</li>\n";
    return page + "</ul>\n</body>\n</html>\n";
}

// A file is sent as it is read, so that a large image costs no memory.
struct Response {
    int status = 200;
    std::string contentType = "application/octet-stream";
    std::string body;
    std::optional<fs::path> file = std::nullopt;
    std::uintmax_t fileSize = 0;
    // When set, the file's body ends after this many bytes, without a TLS close.
    std::optional<std::uintmax_t> cutAt = std::nullopt;
    // When set, the body goes out one byte at a time with this pause between bytes.
    int dripMs = 0;
    Framing framing = Framing::length;
};

Response respond(const Options& options, const std::string& method, const std::string& target)
{
    if (method != "GET" && method != "HEAD")
        return { 405, "text/html", errorPage(405) };
    auto path = percentDecode(target.substr(0, target.find_first_of("?#")));
    if (!path)
        return { 400, "text/html", errorPage(400) };
    const auto answers = readAnswers(options.statusFile);
    const auto override = answers.statuses.find(*path);
    if (override != answers.statuses.end())
        return { override->second, "text/html", errorPage(override->second) };
    auto file = resolve(options.root, *path);
    if (!file)
        return { 404, "text/html", errorPage(404) };
    std::error_code error;
    if (fs::is_directory(*file, error))
        return { 200, "text/html", folderIndex(*file, *path) };
    const auto size = fs::is_regular_file(*file, error) ? fs::file_size(*file, error) : 0;
    if (error || ::access(file->c_str(), R_OK) != 0)
        return { 404, "text/html", errorPage(404) };
    const bool text = file->extension() == ".txt" || file->extension() == ".xml";
    Response response { 200, text ? "text/plain; charset=utf-8" : "application/octet-stream", {}, *file,
        size };
    if (const auto cut = answers.cuts.find(*path); cut != answers.cuts.end())
        response.cutAt = std::min(size, cut->second.value_or(size / 2));
    if (const auto drip = answers.drips.find(*path); drip != answers.drips.end())
        response.dripMs = drip->second;
    if (const auto framing = answers.framings.find(*path); framing != answers.framings.end())
        response.framing = framing->second;
    return response;
}

void logRequest(const Options& options, const std::string& line)
{
    if (options.logFile.empty())
        return;
    std::lock_guard lock(logMutex);
    // The temporary stream is closed at the end of this statement, still under the lock, so one
    // thread's line is written out before the next thread opens the file.
    std::ofstream(options.logFile, std::ios::app) << line << '\n';
}

// SSL_write takes an int length, so the data goes out in pieces of at most 64 KiB, each step
// dropping only what was written. Empty data counts as success.
bool writeAll(SSL* ssl, std::string_view data)
{
    while (!data.empty()) {
        int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 64 * 1024));
        int written = SSL_write(ssl, data.data(), chunk);
        if (written <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// One piece of a body, as a chunk when the body is chunked.
bool writePiece(SSL* ssl, std::string_view data, Framing framing)
{
    if (framing != Framing::chunked)
        return writeAll(ssl, data);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return writeAll(ssl, size) && writeAll(ssl, data) && writeAll(ssl, "\r\n");
}

// The first `length` bytes of the file; with `dripMs`, one byte at a time
// with that pause between bytes. False when the connection failed.
bool sendFile(SSL* ssl, const fs::path& path, std::uintmax_t length, int dripMs, Framing framing)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(dripMs > 0 ? 1 : 256 * 1024);
    for (bool first = true; length > 0 && in; first = false) {
        if (dripMs > 0 && !first)
            std::this_thread::sleep_for(std::chrono::milliseconds(dripMs));
        in.read(buffer.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(buffer.size(), length)));
        const auto count = static_cast<std::size_t>(in.gcount());
        if (count == 0 || !writePiece(ssl, std::string_view(buffer.data(), count), framing))
            return false;
        length -= count;
    }
    return true;
}

void serve(const Options& options, SSL_CTX* context, int client)
{
    timeval idle { kIdleSeconds, 0 };
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, client);
    if (SSL_accept(ssl) == 1) {
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < kHeaderLimit) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        if (request.find("\r\n\r\n") != std::string::npos) {
            std::istringstream line(request.substr(0, request.find("\r\n")));
            std::string method, target, version;
            line >> method >> target >> version;
            Response response = respond(options, method, target);
            logRequest(options, method + " " + target + " " + std::to_string(response.status));
            const std::uintmax_t length = response.file ? response.fileSize : response.body.size();
            std::string head = "HTTP/1.1 " + std::to_string(response.status) + " "
                + reasonPhrase(response.status) + "\r\nContent-Type: " + response.contentType;
            if (response.framing == Framing::length)
                head += "\r\nContent-Length: " + std::to_string(length);
            else if (response.framing == Framing::chunked)
                head += "\r\nTransfer-Encoding: chunked";
            head += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
            bool closeCleanly = true;
            if (writeAll(ssl, head) && method != "HEAD") {
                if (response.file) {
                    const bool sent = sendFile(ssl, *response.file, response.cutAt.value_or(length),
                        response.dripMs, response.framing);
                    if (sent && !response.cutAt && response.framing == Framing::chunked)
                        writeAll(ssl, "0\r\n\r\n");
                    // A body of no announced length is cut by a bare TCP close, as a
                    // broken connection ends; one of known length still ends cleanly.
                    closeCleanly = !response.cutAt || response.framing == Framing::length;
                } else {
                    writePiece(ssl, response.body, response.framing);
                    if (response.framing == Framing::chunked)
                        writeAll(ssl, "0\r\n\r\n");
                }
            }
            if (closeCleanly)
                SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    ::close(client);
}

// Written beside and then moved, so a reader never sees half a number.
void writePortFile(const fs::path& file, int port)
{
    // Kept in the same folder, because a rename replaces the target in one step only within one
    // file system.
    fs::path temporary = file;
    temporary += ".tmp";
    {
        // The inner block closes the stream before the rename, so the number is no longer sitting
        // in its buffer when the file gets its final name.
        std::ofstream out(temporary, std::ios::trunc);
        out << port << '\n';
        if (!out)
            fail("cannot write " + temporary.string());
    }
    std::error_code error;
    fs::rename(temporary, file, error);
    if (error)
        fail("cannot write " + file.string() + ": " + error.message());
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = parseOptions(argc, argv);
    // Writing to a connection the client has closed would otherwise raise SIGPIPE and end the
    // server; now the write fails and only that connection stops.
    std::signal(SIGPIPE, SIG_IGN);

    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context)
        fail("no TLS context");
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(context, options.certificate.c_str()) != 1)
        fail("cannot load the certificate " + options.certificate.string());
    // The certificate is loaded first so that the key can be checked against it; a mismatched pair
    // stops the server here rather than at each handshake.
    if (SSL_CTX_use_PrivateKey_file(context, options.key.c_str(), SSL_FILETYPE_PEM) != 1
        || SSL_CTX_check_private_key(context) != 1)
        fail("cannot load the key " + options.key.string());

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        fail(std::string("socket: ") + std::strerror(errno));
    // Lets a restarted server bind a fixed port while old connections on it are still in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(options.port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail(std::string("bind: ") + std::strerror(errno));
    if (::listen(listener, 64) != 0)
        fail(std::string("listen: ") + std::strerror(errno));
    // With port 0 the number is known only after bind(), so it is read back. The port file comes
    // after listen(), so whoever reads it can connect at once.
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    writePortFile(options.portFile, ntohs(address.sin_port));

    for (;;) {
        int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // These concern a single call or a single client; the listener itself still works.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            // Out of descriptors: let the connections in flight end first.
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            fail(std::string("accept: ") + std::strerror(errno));
        }
        // std::thread copies its arguments, so std::cref is what shares the options. The reference
        // stays valid because this loop never returns from main. All connections share the one TLS
        // context.
        std::thread(serve, std::cref(options), context, client).detach();
    }
}
