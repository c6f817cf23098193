// launchctl for a system root: `launchctl [--root ROOT] list | load PLIST | unload PLIST`.

#include "platform/launchd/Launchctl.h"
#include "platform/launchd/LaunchctlMain.h"

int main(int argc, char** argv)
{
    using namespace orvane::launchd;
    return launchctlMain(argc, argv, { &list, &load, &unload });
}
