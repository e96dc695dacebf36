#!/bin/bash
# Runs the real-host tests of netconf inside throw-away hosts: "c" (the client) linked to "gw" (its
# gateway, which also holds the appliance and proxy addresses). Needs root.
# Usage: netconf_e2e.sh TEST_BINARY REPO_ROOT [gtest args...]
set -u
bin=$(readlink -f "$1"); root=$(readlink -f "$2"); shift 2
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
export KVSB_RUN="kvtnc$$" KVSB_BIND="$(dirname "$bin")"
# shellcheck source=/dev/null
. "$root/tests/e2e/kvsb.sh"
trap sb_destroy_all EXIT
sb_sweep
sb_host c || exit 1
sb_host gw || exit 1
sb_link c c0 198.51.100.7/24 gw g0 198.51.100.1/24 || exit 1
gwns=$(kvsb_ns gw)
ip -n "$gwns" addr add 198.51.100.2/24 dev g0        # a second gateway on the same link
ip -n "$gwns" addr add 203.0.113.80/32 dev lo         # the appliance behind the gateway
ip -n "$gwns" addr add 203.0.113.81/32 dev lo         # a proxy behind the gateway
ip -n "$gwns" route add 198.51.100.0/24 dev g0 2>/dev/null
sb_exec c ip route add default via 198.51.100.1 dev c0 || exit 1
sb_exec c env NETCONF_SANDBOX=1 "$bin" "$@"
