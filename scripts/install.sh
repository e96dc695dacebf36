#!/usr/bin/env bash
# Installs the packages, builds a release, installs KRService, kvcli and the translations, and starts
# KRService in the background (its log: /var/log/Veltrane/Koravel/krservice.log). Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
KV_BUILD_DIR=build-release scripts/build.sh -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_MODE=release
PREFIX=/usr/local/koravel
install -d -m 0755 "$PREFIX" "$PREFIX/locales"
install -m 0755 build-release/service/KRService "$PREFIX/KRService"
[ -f build-release/cli/kvcli ] && install -m 0755 build-release/cli/kvcli "$PREFIX/kvcli" && ln -sf "$PREFIX/kvcli" /usr/local/bin/kvcli
install -m 0644 service/locale/en.yaml service/locale/ja.yaml "$PREFIX/locales/"
if pgrep -x KRService >/dev/null; then
  echo "install: stopping the running KRService"
  pkill -TERM -x KRService || true
  for _ in $(seq 50); do pgrep -x KRService >/dev/null || break; sleep 0.1; done
fi
if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
  install -m 0644 scripts/krservice.service /etc/systemd/system/krservice.service
  systemctl daemon-reload
  systemctl enable --now krservice.service
else
  setsid "$PREFIX/KRService" </dev/null >/dev/null 2>&1 &
fi
sleep 0.5
pgrep -x KRService >/dev/null && echo "install: KRService is running on 127.0.0.1:51330"
