#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh build run test), builds, and runs every test (unit,
# component and end-to-end) through CTest; extra arguments go to ctest (with --tsan, to each test
# binary). End-to-end tests make throw-away network and mount namespaces and therefore need root.
#   scripts/test.sh [--sanitize | --tsan] [CTEST-ARGUMENTS...]
#   --sanitize  builds with AddressSanitizer and UBSan (-Og, line tables) into build-asan/ and runs
#               the same suite there, end-to-end tests included; CI runs this.
#   --tsan      builds the unit and component tests of the parts that run side by side with
#               ThreadSanitizer (-O1, line tables) into build-tsan/ and runs them, two binaries at a
#               time; a report fails the run. CI does not run it.
# KV_BUILD_DIR names another build folder. Warnings are errors when CI=true.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=false
tsan=false
if [ "${1:-}" = "--sanitize" ]; then
  sanitize=true
  shift
elif [ "${1:-}" = "--tsan" ]; then
  tsan=true
  shift
fi
# The test binaries of the --tsan run, by their folder in the tree (which is their working folder, as
# under CTest).
tsanTests=(
  common/kv/kv_test
  service/app/ipc/ipc_test service/app/ipc/peer_test service/app/ipc/listener_test
  service/app/tunnel/tunnel_test
  service/pkg/tunpipe/tunpipe_test
  service/app/streamsession/streamsession_test
  service/app/sslvpn/sslvpn_test
  service/app/dtls/dtls_test
  service/app/request/request_test service/app/request/clientcert_test service/app/request/request_appliance_test
  service/app/epc/epc_test service/app/epc/epc_sdk_test
  service/app/kvapp/kvapp_test
  service/app/login/login_test
  service/app/setting/setting_test service/app/profile/profile_test service/app/cert/cert_test
  service/pkg/smartcard/smartcard_test
  service/pkg/fsaccess/fsaccess_test
)
# glibc's getaddrinfo_a resolves in a thread of its own that TSan does not see start, and whose
# allocations then crash TSan's allocator: the tunnel's two tests that look a name up (a name, and
# the table's unresolvable one) are left out. So is the bound of a reply body's memory, which is
# measured as the process's peak size and cannot allow for TSan's shadow memory.
tsanSkip="ParseIPPort.HostNameGivesItsFirstAddress:ParseIPPort.Table:ApplianceHttp.ReplyBodiesAreBoundedAfterDecoding"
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
if $tsan; then
  export KV_BUILD_DIR=${KV_BUILD_DIR:-build-tsan}
  options+=(-DKV_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1")
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp}
  targets=()
  for t in "${tsanTests[@]}"; do targets+=("$(basename "$t")"); done
  export KV_BUILD_TARGETS="${targets[*]}"
fi
scripts/build.sh "${options[@]}"
echo "== test"
hostState=$(mktemp)
scripts/check-host-paths.sh snapshot "$hostState"
status=0
if $tsan; then
  # One line per binary; the output of a failing one follows its line.
  build=$PWD/${KV_BUILD_DIR}
  printf '%s\n' "${tsanTests[@]}" | xargs -P 2 -I{} bash -c '
    binary=$1 build=$2 skip=$3
    shift 3
    log=$(mktemp)
    if (cd "$(dirname "$binary")" && "$build/$binary" --gtest_filter="-$skip" "$@" >"$log" 2>&1); then
      echo "passed  $binary"
    else
      echo "FAILED  $binary"; cat "$log"; rm -f "$log"; exit 1
    fi
    rm -f "$log"' _ {} "$build" "$tsanSkip" "$@" || status=$?
else
  (cd "${KV_BUILD_DIR:-build}" && ctest --output-on-failure -j "$(nproc)" "$@") || status=$?
fi
scripts/check-host-paths.sh compare "$hostState" || status=1
rm -f "$hostState"
exit "$status"
