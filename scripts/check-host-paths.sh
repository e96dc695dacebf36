#!/usr/bin/env bash
# Guards the machine's own product folders against tests that write outside their temporary folders.
#   check-host-paths.sh snapshot FILE   records the state of the folders in FILE
#   check-host-paths.sh compare FILE    fails, listing the differences, when the state differs from FILE
# KV_HOST_PATHS (blank-separated) replaces the guarded folders, so the check itself can be tried out.
set -euo pipefail
PATHS=${KV_HOST_PATHS:-/.Veltrane /etc/Veltrane /var/log/Veltrane /usr/local/koravel}

state() {
    local p
    for p in $PATHS; do
        if [ -e "$p" ] || [ -L "$p" ]; then
            # Name, type, mode, owner, size and modification time of every entry below the folder.
            find "$p" -printf '%p %y %m %u:%g %s %T@\n' 2>/dev/null | LC_ALL=C sort
        else
            echo "$p absent"
        fi
    done
}

case "${1:-}" in
snapshot)
    state >"$2"
    ;;
compare)
    if ! diff -u "$2" <(state) >"$2.diff"; then
        echo "error: the tests changed the machine's product folders (- before, + after):" >&2
        cat "$2.diff" >&2
        rm -f "$2.diff"
        exit 1
    fi
    rm -f "$2.diff"
    ;;
*)
    echo "usage: $0 snapshot|compare FILE" >&2
    exit 2
    ;;
esac
