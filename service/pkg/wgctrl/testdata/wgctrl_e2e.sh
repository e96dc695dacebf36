#!/bin/bash
# Runs the control client against real wireguard-go devices inside throw-away hosts: "a" and "b",
# linked, each with a device "wgt0" that has the other as its peer; a ping makes a handshake and
# traffic, then the test reads host a's device and compares it with what `wg show` reports. Needs root.
# Usage: wgctrl_e2e.sh TEST_BINARY REPO_ROOT [gtest args...]
set -u
bin=$(readlink -f "$1"); root=$(readlink -f "$2"); shift 2
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
export KVSB_RUN="kvtwg$$" KVSB_BIND="$(dirname "$bin")"
# shellcheck source=/dev/null
. "$root/tests/e2e/kvsb.sh"
trap sb_destroy_all EXIT
sb_sweep
sb_host a || exit 1
sb_host b || exit 1
sb_link a a0 198.51.100.11/24 b b0 198.51.100.12/24 || exit 1
for h in a b; do
  sb_exec $h sh -c 'umask 077; wg genkey > /tmp/wg.key; wg pubkey < /tmp/wg.key > /tmp/wg.pub' || exit 1
  sb_exec $h wireguard-go wgt0 >/dev/null 2>&1 || exit 1
done
pa=$(sb_exec a cat /tmp/wg.pub); pb=$(sb_exec b cat /tmp/wg.pub)
sb_exec a wg set wgt0 private-key /tmp/wg.key listen-port 51820 \
  peer "$pb" allowed-ips 203.0.113.2/32,2001:db8:7::/64 endpoint 198.51.100.12:51820 persistent-keepalive 25 || exit 1
sb_exec b wg set wgt0 private-key /tmp/wg.key listen-port 51820 \
  peer "$pa" allowed-ips 203.0.113.1/32 endpoint 198.51.100.11:51820 || exit 1
sb_exec a ip addr add 203.0.113.1/24 dev wgt0 && sb_exec a ip link set wgt0 up || exit 1
sb_exec b ip addr add 203.0.113.2/24 dev wgt0 && sb_exec b ip link set wgt0 up || exit 1
sb_exec a ping -c 2 -W 5 203.0.113.2 >/dev/null || { echo "no ping through the WireGuard link"; exit 1; }
sb_exec a env WGCTRL_SANDBOX=1 "$bin" "$@"
