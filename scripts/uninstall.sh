#!/usr/bin/env bash
# Stops KRService and removes it: its systemd unit, the programs and translations under
# /usr/local/koravel, the kvcli link, and the reservation of its port that install.sh made (the file
# in /etc/sysctl.d, and the port in net.ipv4.ip_local_reserved_ports where the install added it).
# Settings, profiles, certificates, the frame key, the log,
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
# live list only where the install put it there: not when it was reserved before the install, and
# not when the run of reserved ports that holds it now is not all of the list the install set (a
# range the administrator reserved since, say), which stays whole. The other reserved ports stay.
if [ -f "$SYSCTL_FILE" ]; then
  before=$(sysctl_file_value "$SYSCTL_BEFORE_NOTE")
  installed=$(sysctl_install_list)
  rm -f "$SYSCTL_FILE"
  if [ "$before" != yes ] && live=$(tr -d ' \t\n' <"$RESERVED_PORTS" 2>/dev/null) &&
    read -r lo hi < <(ports_run "$live" "$SERVICE_PORT"); then
    if read -r ilo ihi < <(ports_run "$installed" "$SERVICE_PORT") && [ "$ilo" -le "$lo" ] && [ "$hi" -le "$ihi" ]; then
      if ! ports_without "$live" "$SERVICE_PORT" >"$RESERVED_PORTS" 2>/dev/null; then
        echo "uninstall: warning: could not take port $SERVICE_PORT out of net.ipv4.ip_local_reserved_ports" >&2
      fi
    else
      echo "uninstall: port $SERVICE_PORT stays reserved: it is held by the reservation $lo-$hi, made since the install"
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
