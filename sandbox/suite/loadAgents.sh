#!/bin/sh
# loadAgents.sh FOLDER FLAG...: one flag per catalogue agent, in catalogue order.
# "true" loads the agent, anything else unloads it. Standard output carries only
# the suite's listing lines; exit status 2 tells that a load failed.

if [ "$#" -lt 1 ]; then
    echo "usage: loadAgents.sh FOLDER FLAG..." >&2
    exit 2
fi
shift

root=${ORVANE_SYSTEM_ROOT:-/}
root=${root%/}
jobs="$root/Library/LaunchDaemons"

if ! listed=$(launchctl list); then
    echo "loadAgents.sh: cannot list the loaded jobs" >&2
    exit 2
fi

is_listed() {
    printf '%s\n' "$listed" | cut -f3 | grep -Fqx -- "$1"
}

status=0
for name in controlmanager triggermanager actionmanager serialportmanager bluetooth videomanager \
    imageprocessingmanager mqttmanager appservice coordinator mcpserver logsmanager; do
    label="com.kestrum.orvane.$name.agent"
    if [ "${1-}" = true ]; then
        if ! launchctl load "$jobs/$label.plist" >&2; then
            echo "loadAgents.sh: cannot load $label" >&2
            status=2
        fi
    elif is_listed "$label"; then
        launchctl unload "$jobs/$label.plist" >&2 || echo "loadAgents.sh: cannot unload $label" >&2
    fi
    if [ "$#" -gt 0 ]; then
        shift
    fi
done

if ! listed=$(launchctl list); then
    echo "loadAgents.sh: cannot list the loaded jobs" >&2
    exit 2
fi
printf '%s\n' "$listed" | grep -F 'com.kestrum.orvane.'
exit "$status"
