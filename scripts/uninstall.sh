#!/usr/bin/env bash
# Stops KRService and removes it: its systemd unit, the programs and translations under
# /usr/local/koravel and the kvcli link. Settings, profiles, certificates, the frame key, the log,
# the issuer-certificate cache in root's ~/.cache/Koravel and the group "koravel" stay, unless
# --purge is given. Needs root.
# Usage: scripts/uninstall.sh [--purge]
set -euo pipefail
cd "$(dirname "$0")/.."
SELF=uninstall
. scripts/service-lib.sh

purge=
case "${1:-}" in
  "") ;;
  --purge) purge=1 ;;
  *) echo "usage: scripts/uninstall.sh [--purge]" >&2; exit 2 ;;
esac
need_root

if have_systemd && [ -f "$UNIT_FILE" ]; then
  systemctl disable --now "$UNIT" || true
  rm -f "$UNIT_FILE"
  systemctl daemon-reload
  systemctl reset-failed "$UNIT" 2>/dev/null || true
fi
stop_pidfile_service
rmdir "$(dirname "$PID_FILE")" 2>/dev/null || true

if [ -L /usr/local/bin/kvcli ] && [ "$(readlink /usr/local/bin/kvcli)" = "$PREFIX/kvcli" ]; then
  rm -f /usr/local/bin/kvcli
fi
rm -f "$PREFIX/wg" "$PREFIX/wg-quick"  # the links to wireguard-tools (the folder goes next)
rm -rf "$PREFIX"
echo "uninstall: KRService and kvcli are removed"

if [ -n "$purge" ]; then
  rm -rf /etc/Veltrane/Koravel /var/log/Veltrane/Koravel /.Veltrane/Koravel
  rmdir /etc/Veltrane /var/log/Veltrane /.Veltrane 2>/dev/null || true
  # The service's cache of issuer certificates, under root's home (the service runs as root).
  root_home=$(getent passwd root | cut -d: -f6)
  if [ -n "$root_home" ] && [ "$root_home" != / ]; then rm -rf "$root_home/.cache/Koravel"; fi
  if getent group "$GROUP" >/dev/null; then groupdel "$GROUP" || true; fi
  echo "uninstall: settings, profiles, certificates, frame key, log, certificate cache and the group $GROUP are removed"
else
  echo "uninstall: settings, profiles and certificates stay in /etc/Veltrane/Koravel (--purge removes them)"
fi
