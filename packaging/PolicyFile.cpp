// Writes the polkit policy of the rights table: one action per right, its
// description in English and in each translation given, and the defaults
// that the right's rule stands for.
//
//   orvane-polkit-policy OUTPUT [LANGUAGE=TRANSLATION.qm]...

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QString>
#include <QTranslator>

#include "rights/Common.h"
#include "platform/authorization/Polkit.h"

namespace {

std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// allow_any, allow_inactive, allow_active. An allowed right needs no password
// in the active session only; one that asks for an administrator asks once
// and is kept a while, as the rule's own prompt is; anything else is refused.
std::vector<std::string> defaultsFor(const nlohmann::json& rule)
{
    if (rule == "allow")
        return { "no", "no", "yes" };
    if (rule == "authenticate-admin")
        return { "auth_admin_keep", "auth_admin_keep", "auth_admin_keep" };
    return { "no", "no", "no" };
}

struct Translation {
    std::string language;
    std::unique_ptr<QTranslator> translator;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: orvane-polkit-policy OUTPUT [LANGUAGE=TRANSLATION.qm]...\n";
        return 2;
    }
    QCoreApplication application(argc, argv);
    std::vector<Translation> translations;
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto equals = argument.find('=');
        auto translator = std::make_unique<QTranslator>();
        if (equals == std::string::npos || !translator->load(QString::fromStdString(argument.substr(equals + 1)))) {
            std::cerr << "orvane-polkit-policy: cannot load the translation " << argument << "\n";
            return 1;
        }
        translations.push_back({ argument.substr(0, equals), std::move(translator) });
    }

    std::string policy = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
                         "<!-- Made from the rights table at build time; not edited by hand. -->\n"
                         "<policyconfig>\n"
                         "  <vendor>Kestrum</vendor>\n";
    orvane::Common::enumerateRightsUsingBlock(
        [&](const std::string& right, const nlohmann::json& rule, const std::string& description) {
            policy += "  <action id=\"" + escaped(orvane::authorization::polkit::actionFor(right)) + "\">\n";
            for (const char* element : { "description", "message" }) {
                policy += "    <" + std::string(element) + ">" + escaped(description) + "</" + element + ">\n";
                for (const auto& translation : translations) {
                    const auto translated = translation.translator
                                                ->translate(orvane::Common::kLocalizationTable.data(),
                                                    description.c_str())
                                                .toStdString();
                    if (!translated.empty())
                        policy += "    <" + std::string(element) + " xml:lang=\"" + translation.language + "\">"
                            + escaped(translated) + "</" + element + ">\n";
                }
            }
            const auto defaults = defaultsFor(rule);
            policy += "    <defaults>\n      <allow_any>" + defaults[0] + "</allow_any>\n      <allow_inactive>"
                + defaults[1] + "</allow_inactive>\n      <allow_active>" + defaults[2]
                + "</allow_active>\n    </defaults>\n  </action>\n";
        });
    policy += "</policyconfig>\n";

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << policy;
    out.close();
    if (!out) {
        std::cerr << "orvane-polkit-policy: cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
