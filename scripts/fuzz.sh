#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, KV_FUZZ=ON, no tests) into build-fuzz/ (or $KV_FUZZ_DIR)
# and runs each for a short smoke: KV_FUZZ_SECONDS seconds (default 20) from its seed corpus in
# tests/fuzz/corpus/<target>/. Inputs it finds go to a temporary folder, never into the tree; a crash
# ends the script with the input's path. Every run is in a network namespace of its own with no
# interface up, so a parser that looks a name up reaches no server. Needs root (or user namespaces).
# Usage: scripts/fuzz.sh [TARGET...]   (default: every *_fuzz target)
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=${KV_FUZZ_DIR:-build-fuzz}
SECONDS_EACH=${KV_FUZZ_SECONDS:-20}
# -O0 with line tables: a third of the compile time of -O1; a short smoke needs coverage and the
# sanitizers' checks more than speed.
cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" \
  -DCMAKE_C_FLAGS_DEBUG="-O0 -gline-tables-only" -DKV_FUZZ=ON -DKV_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
mapfile -t all < <(cmake --build "$DIR" --target help | sed -n 's/^\([A-Za-z0-9_]*_fuzz\):.*/\1/p' | sort)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
[ ${#targets[@]} -gt 0 ] || { echo "fuzz: no targets" >&2; exit 1; }
cmake --build "$DIR" -j "$(nproc)" --target "${targets[@]}"

if [ "$(id -u)" -eq 0 ]; then NETNS=(unshare -n); else NETNS=(unshare -r -n); fi
work=$(mktemp -d /tmp/kv-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Each run is one process on one core: KV_FUZZ_JOBS of them (default: the cores, at most 4) run at
# once, and their reports are printed in the targets' order.
jobs=${KV_FUZZ_JOBS:-$(nproc)}
[ "$jobs" -le 4 ] || jobs=4
run_one() {
  local t=$1 bin seeds args
  bin=$(find "$DIR" -type f -name "$t" -perm -u+x | head -n 1)
  seeds=tests/fuzz/corpus/${t%_fuzz}
  mkdir -p "$work/$t"
  args=("$work/$t")
  [ -d "$seeds" ] && args+=("$seeds")
  if "${NETNS[@]}" "$bin" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$t-" "${args[@]}" >"$work/$t.log" 2>&1; then
    echo ok >"$work/$t.status"
  else
    echo failed >"$work/$t.status"
  fi
}
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait
failed=()
for t in "${targets[@]}"; do
  echo "-- $t: ${SECONDS_EACH}s"
  if [ "$(cat "$work/$t.status" 2>/dev/null)" = ok ]; then
    grep -aE '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/$t.log" | tail -n 2 || true
  else
    echo "fuzz: $t FAILED; its log:"
    tail -n 60 "$work/$t.log"
    for a in "$work/$t-"*; do [ -e "$a" ] && { echo "input (base64):"; base64 -w 0 "$a"; echo; }; done
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran without a finding"
