#!/usr/bin/env bash
# Installs the Debian packages of the named groups that are missing. Safe to run again.
#   build  compilers, CMake, Ninja and the libraries the programs are built against
#   run    what KRService needs at run time (ip, iptables, mount, a resolver manager where none runs)
#   test   GoogleTest, Python, the real peers of the tests (squid, tinyproxy, ping, iperf3)
#   fuzz   clang 16 with libFuzzer and the sanitizer run-times
#   bench  the peers that bench/tunnel/run.py measures the tunnel against (iperf3, wireguard-go, OpenVPN)
#   gui    Zorvik's build (GTK 3, WebKitGTK 4.1, npm) and its window tests (Xvfb, ImageMagick,
#          xdotool, tesseract with Japanese, a Japanese font, the locale data); "test" adds it
# scripts/install.sh asks for "build run", scripts/test.sh for "build run test", .ci/run adds "fuzz".
# Usage: scripts/setup.sh GROUP...
set -euo pipefail

BUILD=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libfmt-dev libre2-dev
  libarchive-dev zlib1g-dev libidn2-dev libmnl-dev libcli11-dev libqrencode-dev
)
RUN=(iproute2 iptables util-linux mount procps passwd)
RUN+=(lshw)  # the hardware list in the log export of kvcli
RUN+=(wireguard-tools wireguard-go)  # wg and wg-quick of the WireGuard transport; wireguard-go without the kernel module
TEST=(
  clang-format libgtest-dev libgmock-dev libbenchmark-dev
  python3 openssl curl squid tinyproxy iputils-ping iperf3
)
FUZZ=(clang-16 libclang-rt-16-dev)
# The tunnel benchmark's peers: WireGuard in user space and OpenVPN between the same two test hosts.
BENCH=(iperf3 iputils-ping wireguard-tools wireguard-go openvpn)
# Smart cards: libp11 (the PIN signer) and p11-kit's PKCS#11 header to build; the signer's library and
# OpenSC's module at run time; SoftHSM2 as the card of the tests, loaded with OpenSC's pkcs11-tool.
BUILD+=(libp11-dev libp11-kit-dev)
RUN+=(libp11-3 opensc-pkcs11)
TEST+=(softhsm2 opensc)
# Zorvik, the upgrade window. npm comes with the machine's Node.js where there is one, else from Debian.
GUI=(
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  xvfb xauth imagemagick xdotool tesseract-ocr tesseract-ocr-eng tesseract-ocr-jpn fonts-noto-cjk locales
)
# Packages whose daemon the distribution starts on install: the tests start their own in their
# sandboxes, so none is started here (a daemon of the same name that already runs is left alone).
NO_START=(squid tinyproxy openvpn)

# True when something already manages /etc/resolv.conf: systemd-resolved, any resolvconf
# (openresolv, Debian's resolvconf, systemd's), or a resolv.conf that is a link into such a manager.
# KRService works with each of these (it hands the tunnel's servers to openresolv, else mounts its
# own resolver file over /etc/resolv.conf for the time of the tunnel); openresolv is installed only
# where nothing manages the file, so the machine's resolver manager is never replaced.
resolver_managed() {
  command -v resolvconf >/dev/null 2>&1 && return 0
  [ -L /etc/resolv.conf ] && return 0
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ] &&
    systemctl is-active --quiet systemd-resolved.service 2>/dev/null; then
    return 0
  fi
  return 1
}

missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

[ $# -gt 0 ] || { echo "usage: scripts/setup.sh build|run|test|fuzz|gui|bench..." >&2; exit 2; }
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

wanted=()
for group in "$@"; do
  case "$group" in
    build) wanted+=("${BUILD[@]}") ;;
    run)
      wanted+=("${RUN[@]}")
      if resolver_managed; then
        echo "setup: /etc/resolv.conf has a manager already (a resolvconf, systemd-resolved or a link); none is added"
      else
        wanted+=(openresolv)
      fi
      ;;
    test) wanted+=("${TEST[@]}" "${GUI[@]}"); command -v npm >/dev/null 2>&1 || wanted+=(npm) ;;
    gui) wanted+=("${GUI[@]}"); command -v npm >/dev/null 2>&1 || wanted+=(npm) ;;
    fuzz) wanted+=("${FUZZ[@]}") ;;
    bench) wanted+=("${BENCH[@]}") ;;
    *) echo "setup: unknown group $group" >&2; exit 2 ;;
  esac
done
mapfile -t todo < <(missing "${wanted[@]}")
if [ ${#todo[@]} -eq 0 ]; then
  echo "setup: all packages present ($*)"
  exit 0
fi

# A policy-rc.d that refuses to start the daemons in NO_START, for this install only. An existing
# policy of the machine is left as it is (it then decides).
POLICY=/usr/sbin/policy-rc.d
made_policy=
cleanup() { if [ -n "$made_policy" ]; then $SUDO rm -f "$POLICY"; fi; }
trap cleanup EXIT
if [ ! -e "$POLICY" ]; then
  printf '#!/bin/sh\n# Left by Koravel scripts/setup.sh during a package install; removed after it.\ncase "$1" in %s) exit 101 ;; esac\nexit 0\n' \
    "$(for d in "${NO_START[@]}"; do printf '%s|%s.service|' "$d" "$d"; done | sed 's/|$//')" | $SUDO tee "$POLICY" >/dev/null
  $SUDO chmod 0755 "$POLICY"
  made_policy=1
fi

echo "setup: installing ${todo[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${todo[@]}"
