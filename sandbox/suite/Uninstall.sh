#!/bin/sh
# Uninstall.sh FOLDER: removes the installed helper daemon and unloads its job.
# The daemon that runs this script is its parent and ends with that unload, so
# the unload comes last, from a copy of the job file, and nothing is written to
# standard output (a pipe to the daemon) once it has begun.

label=com.kestrum.mac.orvane.helper
root=${ORVANE_SYSTEM_ROOT:-/}
root=${root%/}
tool="$root/Library/PrivilegedHelperTools/$label"
job="$root/Library/LaunchDaemons/$label.plist"

if ! copy=$(mktemp "${TMPDIR:-/tmp}/$label.plist.XXXXXX"); then
    echo "Uninstall.sh: cannot create a temporary file" >&2
    exit 1
fi

if [ -e "$job" ]; then
    if ! cp -- "$job" "$copy"; then
        rm -f -- "$copy"
        echo "Uninstall.sh: cannot read $job" >&2
        exit 1
    fi
elif launchctl list | cut -f3 | grep -Fqx -- "$label"; then
    # Loaded, but its job file is gone: the label alone names the job to unload.
    printf '{"Label": "%s"}\n' "$label" >"$copy"
else
    rm -f -- "$copy"
    copy=
fi

# A daemon that cannot be removed must keep running, so that its caller hears of the failure.
if ! rm -f -- "$tool" "$tool.sig" "$job"; then
    [ -z "$copy" ] || rm -f -- "$copy"
    echo "Uninstall.sh: cannot remove $label" >&2
    exit 1
fi

echo "Uninstalled $label"
[ -n "$copy" ] || exit 0

launchctl unload "$copy" >&2
status=$?
rm -f -- "$copy"
exit "$status"
