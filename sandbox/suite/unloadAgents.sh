#!/bin/sh
# unloadAgents.sh: stops every catalogue agent that the service manager lists.
# Silent on success; a non-zero exit status tells that an agent could not be stopped.

root=${ORVANE_SYSTEM_ROOT:-/}
root=${root%/}
jobs="$root/Library/LaunchDaemons"

if ! listed=$(launchctl list); then
    echo "unloadAgents.sh: cannot list the loaded jobs" >&2
    exit 1
fi

status=0
for name in controlmanager triggermanager actionmanager serialportmanager bluetooth videomanager \
    imageprocessingmanager mqttmanager appservice coordinator mcpserver logsmanager; do
    label="com.kestrum.orvane.$name.agent"
    if printf '%s\n' "$listed" | cut -f3 | grep -Fqx -- "$label"; then
        if ! launchctl unload "$jobs/$label.plist" >&2; then
            echo "unloadAgents.sh: cannot unload $label" >&2
            status=1
        fi
    fi
done
exit "$status"
