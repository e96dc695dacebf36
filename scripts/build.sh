#!/usr/bin/env bash
# Configures and builds into ./build (or $KV_BUILD_DIR). Extra arguments go to cmake.
# KV_BUILD_TARGETS="a b" builds only those targets (and what they need).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KV_BUILD_DIR:-build}
# With ccache as the compiler launcher: the precompiled headers are made during the build, just
# before the files that use them, and ccache caches such files only with these relaxations.
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}
cmake -S . -B "$BUILD_DIR" -G Ninja "$@"
# shellcheck disable=SC2086  # a list of target names
cmake --build "$BUILD_DIR" -j "$(nproc)" ${KV_BUILD_TARGETS:+--target $KV_BUILD_TARGETS}
