#!/usr/bin/env bash
# Builds a release of what scripts/install.sh installs, KRService and kvcli (no tests, test tools,
# benchmarks or Zorvik, whose page needs npm), into ./build-release (or $KV_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
KV_BUILD_DIR=${KV_BUILD_DIR:-build-release} KV_BUILD_TARGETS="KRService kvcli" scripts/build.sh \
  -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_ZORVIK=OFF -DKV_MODE=release
