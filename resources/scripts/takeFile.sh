#!/bin/sh
# takeFile.sh place STAGING NAME SIZE DESTINATION
# takeFile.sh run STAGING NAME SIZE SHA256|- COMMAND [ARGUMENT ...]
#
# Takes the file NAME that the user staged in the folder STAGING for this
# user (root), and then either puts it at DESTINATION, replacing what is
# there, as this user's with mode 0644, printing "placed" once it is there
# with the content staged; or runs COMMAND with every ARGUMENT "@file@"
# naming this user's copy of the file (of that SHA-256, unless "-"), and
# removes it afterwards.
#
# The user may change the staging folder at any time, so it is first renamed
# into a folder of this user's beside it (a rename never follows a link and
# never crosses file systems), and so is the file inside it; only then is the
# file looked at: a plain file with one link, of the SIZE bytes the user
# staged. The user may still write to it through a descriptor, so what is
# placed or run is this user's copy of no more than SIZE bytes, and only
# when the copy has exactly SIZE bytes and equals the file once copied.
set -u

fail() {
    echo "takeFile.sh: $*" >&2
    exit 1
}

[ $# -ge 5 ] || fail "usage: takeFile.sh place STAGING NAME SIZE DESTINATION | run STAGING NAME SIZE SHA256|- COMMAND..."
verb=$1 staging=$2 name=$3 size=$4
shift 4
sha256=-
case $verb in
    place) [ $# -eq 1 ] || fail "place takes one destination" ;;
    run)
        [ $# -ge 2 ] || fail "run takes a checksum and a command"
        sha256=$1
        shift
        case $sha256 in
            -) ;;
            *[!0-9a-f]*) fail "$sha256 is not a SHA-256" ;;
            *) [ ${#sha256} -eq 64 ] || fail "$sha256 is not a SHA-256" ;;
        esac
        ;;
    *) fail "$verb is neither place nor run" ;;
esac
case $name in "" | . | .. | */*) fail "$name is not a file name" ;; esac
case $size in "" | *[!0-9]*) fail "$size is not a size" ;; esac

parent=$(dirname -- "$staging")
# As root, the folder beside the staging folder must be root's: a user who
# could rename it could lead root's own folder's path anywhere.
if [ "$(id -u)" -eq 0 ]; then
    owner=$(stat -c '%u %A' -- "$parent") || fail "cannot examine $parent"
    case $owner in
        0\ d???????w[tT] | 0\ d????[!w]??[!w]?) ;;
        *) fail "$parent can be changed by others than root" ;;
    esac
fi

umask 077
hold=$(mktemp -d -- "$parent/.takeFile.XXXXXX") || fail "cannot make a folder in $parent"
new=
trap 'rm -rf -- "$hold"; [ -z "$new" ] || rm -f -- "$new"' EXIT
trap 'exit 1' HUP INT TERM

# Fixed names inside the folder of this user's, none of which a NAME can be.
mv -f -T -- "$staging" "$hold/staging" 2>/dev/null || fail "cannot take $staging"
[ -d "$hold/staging" ] && [ ! -L "$hold/staging" ] || fail "$staging is not a folder"
taken=$hold/taken
mv -f -T -- "$hold/staging/$name" "$taken" 2>/dev/null || fail "cannot take $name"
[ -f "$taken" ] && [ ! -L "$taken" ] || fail "$name is not a plain file"
facts=$(stat -c '%h %s' -- "$taken") || fail "cannot examine $name"
[ "$facts" = "1 $size" ] || fail "$name is not one file of the $size bytes staged"

# This user's copy of the file taken into $1, checked.
copy() {
    head -c "$size" <"$taken" >"$1" || fail "cannot copy $name"
    [ "$(stat -c '%s' -- "$1")" = "$size" ] || fail "$name lost bytes while it was copied"
    cmp -s -- "$1" "$taken" || fail "$name changed while it was copied"
    if [ "$sha256" != - ]; then
        sum=$(sha256sum <"$1") || fail "cannot read the copy of $name"
        [ "${sum%% *}" = "$sha256" ] || fail "$name is not the file of SHA-256 $sha256"
    fi
}

if [ "$verb" = run ]; then
    # Under its own name, which a tool may look at.
    mkdir -- "$hold/copy" || fail "cannot make a folder in $hold"
    copy "$hold/copy/$name"
    for argument do
        shift
        [ "$argument" = @file@ ] && argument=$hold/copy/$name
        set -- "$@" "$argument"
    done
    "$@"
    exit
fi

destination=$1
new=$(mktemp -- "$(dirname -- "$destination")/.takeFile.XXXXXX") || fail "cannot write beside $destination"
copy "$new"
chmod 0644 -- "$new" || fail "cannot set the mode of $destination"
mv -f -T -- "$new" "$destination" || fail "cannot put $name at $destination"
new=
echo placed
