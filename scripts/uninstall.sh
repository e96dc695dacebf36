#!/usr/bin/env bash
# Stops KRService and removes it: its systemd unit, the programs and translations under
# /usr/local/koravel, the kvcli link, and the reservation of its port that install.sh made (the file
# in /etc/sysctl.d, and the port in net.ipv4.ip_local_reserved_ports unless it was reserved before
# the install). Settings, profiles, certificates, the frame key, the log,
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
# The reservation of the service's port (see install.sh): the file goes, and the port leaves the
# live list unless it was reserved before the install; the other reserved ports stay.
RESERVED_PORTS=/proc/sys/net/ipv4/ip_local_reserved_ports
SYSCTL_FILE=/etc/sysctl.d/99-zz-koravel.conf
SERVICE_PORT=${ADDRESS##*:}
SYSCTL_NOTE="# koravel: $SERVICE_PORT reserved before the install:"

# The list of ports and ranges $1 (as the kernel shows it: "8080,50000-50010") without the port $2;
# a range that holds it is split around it.
ports_without() {
  local item items lo hi out=()
  IFS=, read -ra items <<<"$1"
  for item in "${items[@]}"; do
    case $item in
      '') continue ;;
      *[!0-9-]*) out+=("$item"); continue ;;
      *-*) lo=${item%-*} hi=${item#*-} ;;
      *) lo=$item hi=$item ;;
    esac
    if [ "$lo" -gt "$2" ] || [ "$hi" -lt "$2" ]; then
      out+=("$item")
      continue
    fi
    if [ "$lo" -lt "$(($2 - 1))" ]; then out+=("$lo-$(($2 - 1))"); elif [ "$lo" -eq "$(($2 - 1))" ]; then out+=("$lo"); fi
    if [ "$hi" -gt "$(($2 + 1))" ]; then out+=("$(($2 + 1))-$hi"); elif [ "$hi" -eq "$(($2 + 1))" ]; then out+=("$hi"); fi
  done
  (IFS=,; printf '%s\n' "${out[*]}")
}

if [ -f "$SYSCTL_FILE" ]; then
  before=$(sed -n "s/^$SYSCTL_NOTE //p" "$SYSCTL_FILE" | head -n 1 || true)
  rm -f "$SYSCTL_FILE"
  if [ "$before" != yes ] && live=$(tr -d ' \t\n' <"$RESERVED_PORTS" 2>/dev/null); then
    if ! ports_without "$live" "$SERVICE_PORT" >"$RESERVED_PORTS" 2>/dev/null; then
      echo "uninstall: warning: could not take port $SERVICE_PORT out of net.ipv4.ip_local_reserved_ports" >&2
    fi
  fi
  echo "uninstall: port $SERVICE_PORT is no longer reserved by the install"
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
