#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh build run test), builds, and runs every test (unit,
# component and end-to-end) through CTest; extra arguments go to ctest. End-to-end tests make
# throw-away network and mount namespaces and therefore need root.
#   scripts/test.sh [--sanitize] [CTEST-ARGUMENTS...]
#   --sanitize  builds with AddressSanitizer and UBSan (-Og, line tables) into build-asan/ and runs
#               the same suite there, end-to-end tests included; CI runs this.
# KV_BUILD_DIR names another build folder. Warnings are errors when CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=false
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=true
  shift
fi
echo "== setup"
scripts/setup.sh build run test
echo "== build"
WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON
options=(-DKV_WERROR=$WERROR)
if $sanitize; then
  export KV_BUILD_DIR=${KV_BUILD_DIR:-build-asan}
  # -Og keeps the sanitizers' checks and their reports' lines at about half the compile time of -O1.
  options+=(-DKV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DCMAKE_C_FLAGS_DEBUG="-Og -g1")
  # A finding ends the program with a failing status, and leaks are reported at exit.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}
fi
scripts/build.sh "${options[@]}"
echo "== test"
hostState=$(mktemp)
scripts/check-host-paths.sh snapshot "$hostState"
status=0
(cd "${KV_BUILD_DIR:-build}" && ctest --output-on-failure -j "$(nproc)" "$@") || status=$?
scripts/check-host-paths.sh compare "$hostState" || status=1
rm -f "$hostState"
exit "$status"
