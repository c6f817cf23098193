# Shared by the simulated receiver tools: the receiver's state file under the
# sandbox root (see sandbox/README.md). Sourced, not run.

receiver_root=${ORVANE_SANDBOX_ROOT:-}
receiver_state=${receiver_root:+$receiver_root/var/db/receiver}
receiver_log=${receiver_root:+$receiver_root/var/log/receiver.log}

# state_get KEY: the key's value, empty when it has none.
state_get() {
    [ -n "$receiver_state" ] && [ -r "$receiver_state" ] || return 0
    sed -n "s/^$1=//p" "$receiver_state" | tail -n 1
}

# state_set KEY VALUE: through a file beside the state, so a reader never sees half of it.
state_set() {
    [ -n "$receiver_state" ] || return 1
    mkdir -p -- "$(dirname -- "$receiver_state")"
    temporary=$(mktemp -- "$receiver_state.XXXXXX")
    { [ -r "$receiver_state" ] && grep -v "^$1=" "$receiver_state"; printf '%s=%s\n' "$1" "$2"; } >"$temporary" || true
    mv -f -- "$temporary" "$receiver_state"
}

receiver_note() {
    [ -n "$receiver_log" ] || return 0
    mkdir -p -- "$(dirname -- "$receiver_log")"
    printf '%s\n' "$*" >>"$receiver_log"
}

# The port of the plugged receiver, for its generation.
receiver_port() {
    case $(state_get generation) in
    r3) echo usbmodem14101 ;;
    *) echo usbserial-A1B2C3D4 ;;
    esac
}

receiver_ids() {
    case $(state_get generation) in
    r3) echo 8840,248a ;;
    *) echo 6015,0403 ;;
    esac
}

# receiver_reachable GENERATION DEVICE: the receiver is plugged in, of that
# generation, at that device.
receiver_reachable() {
    [ "$(state_get plugged)" = yes ] && [ "$(state_get generation)" = "$1" ] \
        && [ "$2" = "/dev/cu.$(receiver_port)" ] && [ "$(state_get failure)" != not-configured ]
}

# receiver_answered KEY GENERATION DEVICE: true when the tool's answer is
# given already: the output chosen under KEY, or the line for a receiver
# that is not there.
receiver_answered() {
    override=$(state_get "$1")
    if [ -n "$override" ]; then
        printf '%b' "$override"
        return 0
    fi
    if ! receiver_reachable "$2" "$3"; then
        echo "ERROR: device not configured"
        return 0
    fi
    return 1
}

receiver_version() { # GENERATION DEVICE
    receiver_answered version_output "$1" "$2" || state_get firmware
}

# receiver_flash GENERATION DEVICE FILE: takes the image's version when the
# image is one for this generation. Image: a first line
# "ORVANE-ZIGBEE-FIRMWARE GENERATION VERSION", then the payload.
receiver_flash() {
    receiver_note "update $1 $2 $3"
    receiver_answered update_output "$1" "$2" && return 0
    header=$(head -n 1 -- "$3" 2>/dev/null) || header=
    set -f
    set -- "$1" "$2" "$3" $header
    set +f
    if [ "$#" -ne 6 ] || [ "$4" != ORVANE-ZIGBEE-FIRMWARE ] || [ "$5" != "$1" ]; then
        echo "Reading firmware image $3"
        echo "ERROR: not a firmware image for this receiver"
        return 1
    fi
    echo "Reading firmware image $3"
    echo "Erasing flash"
    flash_seconds=$(state_get flash_seconds)
    [ -z "$flash_seconds" ] || sleep "$flash_seconds"
    echo "Writing firmware $6"
    state_set firmware "$6"
    receiver_note "flashed $6"
    echo "SUCCESS"
}
