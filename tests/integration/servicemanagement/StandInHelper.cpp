// Signed as the daemon and carrying its two lists, but it never listens:
// what the installer sees of a daemon that fails to come up, or of one whose
// lists name something else.

#ifndef STAND_IN_IDENTIFIER
#define STAND_IN_IDENTIFIER "com.kestrum.mac.orvane.helper"
#endif
#ifndef STAND_IN_LABEL
#define STAND_IN_LABEL "com.kestrum.mac.orvane.helper"
#endif

namespace {

[[gnu::used, gnu::section(".orvane_info_plist")]] const char infoPlist[]
    = "{\"CFBundleIdentifier\": \"" STAND_IN_IDENTIFIER "\", \"CFBundleVersion\": \"0\"}";
[[gnu::used, gnu::section(".orvane_launchd_plist")]] const char launchdPlist[]
    = "{\"Label\": \"" STAND_IN_LABEL "\", \"StandardOutPath\": \"/Library/Logs/Tamrix/stand-in.log\", "
      "\"MachServices\": {\"com.kestrum.mac.orvane.helper\": true}}";

} // namespace

int main()
{
    return 0;
}
