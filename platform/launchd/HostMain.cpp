// The host's launchctl: `launchctl [--root ROOT] list | load PLIST | unload PLIST`, jobs run by systemd.

#include "platform/launchd/LaunchctlMain.h"
#include "platform/launchd/SystemdJobs.h"

int main(int argc, char** argv)
{
    using namespace orvane::launchd;
    return launchctlMain(argc, argv, { &systemd::list, &systemd::load, &systemd::unload });
}
