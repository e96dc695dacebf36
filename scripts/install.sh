#!/usr/bin/env bash
# Installs the packages of the build and of KRService's run time (scripts/setup.sh build run), builds
# a release, installs KRService, kvcli and the translations under /usr/local/koravel, makes the group
# "koravel" and the frame key, takes the service's port out of the kernel's ephemeral ports
# (net.ipv4.ip_local_reserved_ports, kept in /etc/sysctl.d), and (re)starts KRService: through systemd when systemd runs the
# machine, else in the background with its PID in /run/koravel/krservice.pid. Needs root.
#
# KV_INSTALL_FROM=DIR installs the programs of an existing build folder instead (no packages, no build).
set -euo pipefail
cd "$(dirname "$0")/.."
SELF=install
. scripts/service-lib.sh
need_root

if [ -n "${KV_INSTALL_FROM:-}" ]; then
  BUILD_DIR=$KV_INSTALL_FROM
else
  scripts/setup.sh build run
  BUILD_DIR=build-release
  # Only what is installed below: no tests, test tools, benchmarks or Zorvik (its page needs npm).
  KV_BUILD_DIR=$BUILD_DIR scripts/build-release.sh
fi
[ -x "$BUILD_DIR/service/KRService" ] || { echo "install: $BUILD_DIR/service/KRService is missing" >&2; exit 1; }

# Users in this group may run kvcli: they can read the frame key.
getent group "$GROUP" >/dev/null || groupadd --system "$GROUP"

# The frame key: 32 random letters and digits, root's and the group's only. A valid key is kept
# (clients that have it go on working); a missing or malformed one is made anew.
valid_key() { [ -f "$1" ] && [ ! -L "$1" ] && LC_ALL=C grep -qE '^[A-Za-z0-9]{32}[[:space:]]*$' "$1" &&
  [ "$(tr -d ' \t\r\n' <"$1" | wc -c)" -eq 32 ]; }
install -d -m 0755 /etc/Veltrane /etc/Veltrane/Koravel /etc/Veltrane/Koravel/Config
if valid_key "$KEY_FILE"; then
  echo "install: keeping the frame key $KEY_FILE"
else
  key=$(LC_ALL=C tr -dc 'A-Za-z0-9' </dev/urandom 2>/dev/null | head -c 32 || true)
  [ ${#key} -eq 32 ] || { echo "install: could not make a frame key" >&2; exit 1; }
  tmp=$(mktemp "$KEY_FILE.XXXXXX")
  printf '%s' "$key" >"$tmp"
  unset key
  chown "root:$GROUP" "$tmp"
  chmod 0640 "$tmp"
  mv -f "$tmp" "$KEY_FILE"
  echo "install: made a new frame key $KEY_FILE"
fi
chown "root:$GROUP" "$KEY_FILE"
chmod 0640 "$KEY_FILE"

# The service's port out of the kernel's ephemeral ports: while KRService is down, a client that
# retries a connect to a closed port in that range (32768-60999 by default) may be given that very
# port and connect to itself, and then holds it against KRService. 51330 joins the ports already
# reserved, at once and at every boot. A file of /etc/sysctl.d sets the whole list, so the file holds
# the ports reserved now beside ours (a reservation made later belongs in it as well); its name sorts
# after the other files (Debian's 99-sysctl.conf included), so that its list is the one set last.
# Whether 51330 was reserved before (by a range of the administrator's, say) and the list the install
# set are noted for the uninstall, which takes back only what the install added (service-lib.sh).
reserve_service_port() {
  local live before installed='' list tmp added=''
  if ! live=$(tr -d ' \t\n' <"$RESERVED_PORTS" 2>/dev/null); then
    echo "install: warning: cannot read $RESERVED_PORTS; port $SERVICE_PORT is not reserved" >&2
    return 0
  fi
  if ports_hold "$live" "$SERVICE_PORT"; then
    # Reserved already: a reinstall keeps what the first install noted.
    list=$live
    before=$(sysctl_file_value "$SYSCTL_BEFORE_NOTE")
    if [ -n "$before" ]; then installed=$(sysctl_install_list); else before=yes installed=$live; fi
  else
    before=no added=yes
    list=${live:+$live,}$SERVICE_PORT
  fi
  # Set at once; the file holds the list as the kernel shows it (adjacent ports joined in ranges).
  if printf '%s\n' "$list" >"$RESERVED_PORTS" 2>/dev/null; then
    list=$(tr -d ' \t\n' <"$RESERVED_PORTS")
    echo "install: port $SERVICE_PORT is reserved (net.ipv4.ip_local_reserved_ports = $list, $SYSCTL_FILE)"
  else
    echo "install: warning: could not set net.ipv4.ip_local_reserved_ports now; $SYSCTL_FILE sets it at the next boot" >&2
  fi
  [ -z "$added" ] || installed=$list
  install -d -m 0755 "$(dirname "$SYSCTL_FILE")"
  tmp=$(mktemp "$SYSCTL_FILE.XXXXXX")
  {
    echo "# Written by the install of KRService (scripts/install.sh); the uninstall removes it."
    echo "# KRService's port $SERVICE_PORT stays out of the ephemeral ports, beside the ports reserved"
    echo "# at the install: this file sets the whole list, so a reservation made later belongs here too."
    echo "$SYSCTL_BEFORE_NOTE $before"
    echo "$SYSCTL_SET_NOTE $installed"
    echo "$SYSCTL_SETTING $list"
  } >"$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$SYSCTL_FILE"
}
reserve_service_port

stop_service

install -d -m 0755 "$PREFIX" "$PREFIX/locales"
install -m 0755 "$BUILD_DIR/service/KRService" "$PREFIX/KRService"
if [ -x "$BUILD_DIR/cli/kvcli" ]; then
  install -m 0755 "$BUILD_DIR/cli/kvcli" "$PREFIX/kvcli"
  ln -sfn "$PREFIX/kvcli" /usr/local/bin/kvcli
fi
install -m 0644 service/locale/en.yaml service/locale/ja.yaml "$PREFIX/locales/"
# The WireGuard transport runs the tools of Debian's wireguard-tools from the product folder.
for tool in wg wg-quick; do
  ln -sfn "$(command -v "$tool")" "$PREFIX/$tool"
done

if have_systemd; then
  install -m 0644 scripts/krservice.service "$UNIT_FILE"
  systemctl daemon-reload
  systemctl enable "$UNIT"
  systemctl restart "$UNIT"
  if wait_listening systemctl is-active --quiet "$UNIT"; then
    echo "install: KRService is running on $ADDRESS (systemctl status $UNIT)"
  else
    echo "install: KRService did not start (journalctl -u $UNIT)" >&2
    exit 1
  fi
else
  install -d -m 0755 "$(dirname "$PID_FILE")"
  setsid "$PREFIX/KRService" </dev/null >/dev/null 2>&1 &
  pid=$!
  echo "$pid" >"$PID_FILE"
  if wait_listening is_our_service "$pid"; then
    echo "install: KRService is running on $ADDRESS (PID $pid)"
  elif is_our_service "$pid"; then
    echo "install: KRService (PID $pid) runs but does not listen on $ADDRESS (see /var/log/Veltrane/Koravel/krservice.log)" >&2
    exit 1
  else
    rm -f "$PID_FILE"
    echo "install: KRService did not start (see /var/log/Veltrane/Koravel/krservice.log)" >&2
    exit 1
  fi
fi
