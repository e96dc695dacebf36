#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh build run test), builds, and runs every test (unit,
# component and end-to-end) through CTest; extra arguments go to ctest. End-to-end tests make
# throw-away network and mount namespaces and therefore need root.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== setup"
scripts/setup.sh build run test
echo "== build"
WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON
scripts/build.sh -DKV_WERROR=$WERROR
echo "== test"
hostState=$(mktemp)
scripts/check-host-paths.sh snapshot "$hostState"
status=0
(cd "${KV_BUILD_DIR:-build}" && ctest --output-on-failure -j "$(nproc)" "$@") || status=$?
scripts/check-host-paths.sh compare "$hostState" || status=1
rm -f "$hostState"
exit "$status"
