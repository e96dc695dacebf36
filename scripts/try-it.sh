#!/usr/bin/env bash
# A first run for a new user: the test appliance and KRService in two throw-away hosts (network, mount
# and PID namespaces; nothing on this machine changes), then kvcli's quick connect against the
# appliance on this terminal, a ping through the tunnel, `kvcli status` and `kvcli disconnect`.
# Needs root and a build (scripts/test.sh or scripts/build.sh). Everything is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "try-it: the test hosts are network, mount and PID namespaces, which only root can make." >&2
  echo "try-it: run it as root: sudo $0" >&2
  exit 1
fi
export KV_BUILD_DIR=${KV_BUILD_DIR:-$PWD/build}
[ -x "$KV_BUILD_DIR/cli/kvcli" ] || scripts/build.sh
exec python3 tests/e2e/try_it.py
