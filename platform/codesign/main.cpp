// orvane-codesign: makes the build's signing key, the daemon's anchor header
// and the detached signatures of the programs.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/codesign/Signer.h"
#include "shared/AtomicFile.h"

namespace {

using namespace orvane;

// Status 2 stands for a wrong command line, as against the 1 that fail() gives for work that went
// wrong.
int usage()
{
    std::fputs("usage: orvane-codesign keygen KEYFILE PUBHEADER\n"
               "       orvane-codesign anchor KEYFILE PUBHEADER\n"
               "       orvane-codesign sign --key KEYFILE --identifier ID --team TEAM FILE\n",
        stderr);
    return 2;
}

int fail(const std::string& why)
{
    std::fprintf(stderr, "orvane-codesign: %s\n", why.c_str());
    return 1;
}

// A bare name such as "key.pem" has no parent, so nothing is created and the result is true;
// "out/keys/key.pem" creates "out/keys". Folders that exist already are no error.
bool makeParent(const std::filesystem::path& file)
{
    std::error_code error;
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path(), error);
    return !error;
}

// The public key is derived from the private key each time, so the header cannot name a key other
// than the one given.
int writeHeader(const std::string& privateKeyPem, const std::filesystem::path& header)
{
    auto publicKey = codesign::publicKeyOf(privateKeyPem);
    if (!publicKey)
        return fail(publicKey.error());
    if (!makeParent(header))
        return fail("cannot create the folder of " + header.string());
    if (auto written = replaceFileAtomically(header, codesign::anchorHeader(*publicKey)); !written)
        return fail(written.error());
    return 0;
}

int anchor(const std::filesystem::path& keyFile, const std::filesystem::path& header)
{
    auto pem = codesign::readPrivateKey(keyFile);
    if (!pem)
        return fail(pem.error());
    return writeHeader(*pem, header);
}

// A key that already exists is kept, so that what it signed stays valid.
int keygen(const std::filesystem::path& keyFile, const std::filesystem::path& header)
{
    std::error_code error;
    // A lookup that fails counts as absent here; writePrivateKey then still refuses to replace a
    // file that is there.
    if (std::filesystem::exists(keyFile, error))
        return anchor(keyFile, header);
    auto pem = codesign::generatePrivateKey();
    if (!pem)
        return fail(pem.error());
    if (!makeParent(keyFile))
        return fail("cannot create the folder of " + keyFile.string());
    // The key is stored before the header. If the header then fails, the next run finds the key
    // and only writes the header.
    if (auto written = codesign::writePrivateKey(keyFile, *pem); !written)
        return fail(written.error());
    return writeHeader(*pem, header);
}

int sign(int argc, char** argv)
{
    std::optional<std::string> key, identifier, team, file;
    for (int i = 2; i < argc; ++i) {
        const std::string_view argument = argv[i];
        std::optional<std::string>* target = nullptr;
        if (argument == "--key")
            target = &key;
        else if (argument == "--identifier")
            target = &identifier;
        else if (argument == "--team")
            target = &team;
        // An option given twice, or last without a value, falls through to the usage text. A value
        // is taken as it stands and skipped by ++i: in "--key k.pem app", k.pem goes to the key
        // and the next round sees app.
        if (target && i + 1 < argc && !*target) {
            *target = argv[++i];
        } else if (!target && !file && !argument.starts_with("-")) {
            // A file whose name starts with a dash is taken for an unknown option; it can be given
            // as "./-name".
            file = std::string(argument);
        } else {
            return usage();
        }
    }
    if (!key || !identifier || !team || !file)
        return usage();
    auto pem = codesign::readPrivateKey(*key);
    if (!pem)
        return fail(pem.error());
    if (auto signedFile = codesign::signFile(*file, *pem, *identifier, *team); !signedFile)
        return fail(signedFile.error());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Without arguments the command is empty and ends in the usage text. The count of 4 is the
    // program, the command and two paths.
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "keygen" && argc == 4)
        return keygen(argv[2], argv[3]);
    if (command == "anchor" && argc == 4)
        return anchor(argv[2], argv[3]);
    if (command == "sign")
        return sign(argc, argv);
    return usage();
}
