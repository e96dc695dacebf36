#!/usr/bin/env bash
# A first run for a new user: the test appliance and KRService in two throw-away hosts (network, mount
# and PID namespaces; nothing on this machine changes), then kvcli's quick connect against the
# appliance on this terminal, a ping through the tunnel, `kvcli status` and `kvcli disconnect`.
# Needs root. Runs the programs of the build folder that holds them (build/ of scripts/test.sh or
# scripts/build.sh, else build-release/ of scripts/install.sh; KV_BUILD_DIR names another) and builds
# there only the programs it lacks. Everything is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "try-it: the test hosts are network, mount and PID namespaces, which only root can make." >&2
  echo "try-it: run it as root: sudo $0" >&2
  exit 1
fi
# The programs of the walk-through (the frame tool checks that KRService answers), each as its build
# target and where it lands in a build folder.
PROGRAMS="KRService:service/KRService kvcli:cli/kvcli kvappliance:tests/appliance/kvappliance
  kvframe:tests/tools/kvframe"
missing() { local p; for p in $PROGRAMS; do [ -x "$1/${p#*:}" ] || echo "${p%%:*}"; done; }
holds_all() { [ -z "$(missing "$1")" ]; }
if [ -z "${KV_BUILD_DIR:-}" ]; then
  # The first folder that holds every program, else the first configured one, else a new build/.
  for d in build build-release; do
    if holds_all "$PWD/$d"; then KV_BUILD_DIR=$PWD/$d; break; fi
  done
  for d in build build-release; do
    if [ -z "${KV_BUILD_DIR:-}" ] && [ -f "$PWD/$d/CMakeCache.txt" ]; then KV_BUILD_DIR=$PWD/$d; fi
  done
  KV_BUILD_DIR=${KV_BUILD_DIR:-$PWD/build}
fi
export KV_BUILD_DIR
TARGETS=$(missing "$KV_BUILD_DIR" | tr '\n' ' ')
TARGETS=${TARGETS% }
if [ -n "$TARGETS" ]; then
  echo "try-it: building $TARGETS in $KV_BUILD_DIR" >&2
  if [ -f "$KV_BUILD_DIR/CMakeCache.txt" ]; then
    # shellcheck disable=SC2086  # a list of target names
    cmake --build "$KV_BUILD_DIR" -j "$(nproc)" --target $TARGETS
  else
    KV_BUILD_TARGETS=$TARGETS scripts/build.sh
  fi
fi
exec python3 tests/e2e/try_it.py
