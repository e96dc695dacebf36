# Shared by install.sh and uninstall.sh (sourced): where KRService goes, how it is stopped, and the
# reservation of its port.
# A KRService is only ever signalled through systemd or through the PID file that install.sh wrote,
# and only after checking that the PID names our binary in this mount namespace: never by name, so
# the KRService of another namespace or of another installation is left alone.

PREFIX=/usr/local/koravel
UNIT=krservice.service
UNIT_FILE=/etc/systemd/system/$UNIT
PID_FILE=/run/koravel/krservice.pid
GROUP=koravel
KEY_FILE=/etc/Veltrane/Koravel/Config/ipc.key
ADDRESS=127.0.0.1:51330

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$SELF: run this as root (sudo $0)" >&2
    exit 1
  fi
}

# True when systemd runs this machine.
have_systemd() {
  command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]
}

# True when PID is a process of our KRService binary in this mount namespace.
is_our_service() {
  local pid=$1 exe
  case "$pid" in '' | *[!0-9]*) return 1 ;; esac
  [ "$pid" -gt 1 ] || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  # A binary replaced on disk shows as "PATH (deleted)".
  [ "$exe" = "$PREFIX/KRService" ] || [ "$exe" = "$PREFIX/KRService (deleted)" ] || return 1
  [ "$(readlink "/proc/$pid/ns/mnt" 2>/dev/null)" = "$(readlink /proc/self/ns/mnt)" ]
}

# True when a socket listens on the service's address in this network namespace.
listening() {
  [ -n "$(ss -Hltn src "$ADDRESS" 2>/dev/null)" ]
}

# Waits until the service listens (at most 30 s: a loaded machine or a sanitizer build starts
# slowly), as long as ALIVE (a command) says it still runs. True when it listens.
wait_listening() {
  for _ in $(seq 300); do
    listening && return 0
    "$@" || return 1
    sleep 0.1
  done
  listening
}

# Stops the KRService of the PID file, if it still runs; removes the file.
stop_pidfile_service() {
  local pid
  [ -f "$PID_FILE" ] || return 0
  pid=$(head -c 32 "$PID_FILE" | tr -dc '0-9')
  if is_our_service "$pid"; then
    echo "$SELF: stopping KRService (PID $pid)"
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do is_our_service "$pid" || break; sleep 0.1; done
    if is_our_service "$pid"; then
      echo "$SELF: KRService (PID $pid) did not stop on SIGTERM; sending SIGKILL"
      kill -KILL "$pid" 2>/dev/null || true
      for _ in $(seq 50); do is_our_service "$pid" || break; sleep 0.1; done
    fi
    if is_our_service "$pid"; then
      echo "$SELF: KRService (PID $pid) is still running" >&2
      return 1
    fi
  fi
  rm -f "$PID_FILE"
}

# Stops the service however it was started.
stop_service() {
  if have_systemd && [ -f "$UNIT_FILE" ]; then
    systemctl stop "$UNIT" 2>/dev/null || true
  fi
  stop_pidfile_service "$@"
}

# The reservation of the service's port among the kernel's ephemeral ports: install.sh adds the
# port to the live list and writes the list to SYSCTL_FILE for every boot; uninstall.sh takes back
# what the install added. The file notes whether the port was reserved before the install, and the
# list the install set.
RESERVED_PORTS=/proc/sys/net/ipv4/ip_local_reserved_ports
SYSCTL_FILE=/etc/sysctl.d/99-zz-koravel.conf
SERVICE_PORT=${ADDRESS##*:}
SYSCTL_BEFORE_NOTE="# koravel: $SERVICE_PORT reserved before the install:"
SYSCTL_SET_NOTE="# koravel: the list the install set:"
SYSCTL_SETTING="net.ipv4.ip_local_reserved_ports ="

# A list of ports and ranges is written as the kernel shows it: "8080,50000-50010".
# port_item ITEM: sets item_lo and item_hi from "N" or "N-M"; false for anything else.
port_item() {
  case $1 in
    '' | *[!0-9-]* | -* | *- | *-*-*) return 1 ;;
    *-*) item_lo=${1%-*} item_hi=${1#*-} ;;
    *) item_lo=$1 item_hi=$1 ;;
  esac
}

# True when the list $1 holds the port $2.
ports_hold() {
  local item items
  IFS=, read -ra items <<<"$1"
  for item in "${items[@]}"; do
    port_item "$item" && [ "$item_lo" -le "$2" ] && [ "$2" -le "$item_hi" ] && return 0
  done
  return 1
}

# The list $1 without the port $2: a range that holds it is split around it; the rest stays as it is.
ports_without() {
  local item items out=()
  IFS=, read -ra items <<<"$1"
  for item in "${items[@]}"; do
    [ -n "$item" ] || continue
    if ! port_item "$item" || [ "$item_lo" -gt "$2" ] || [ "$item_hi" -lt "$2" ]; then
      out+=("$item")
      continue
    fi
    if [ "$item_lo" -lt "$(($2 - 1))" ]; then out+=("$item_lo-$(($2 - 1))"); elif [ "$item_lo" -eq "$(($2 - 1))" ]; then out+=("$item_lo"); fi
    if [ "$item_hi" -gt "$(($2 + 1))" ]; then out+=("$(($2 + 1))-$item_hi"); elif [ "$item_hi" -eq "$(($2 + 1))" ]; then out+=("$item_hi"); fi
  done
  (IFS=,; printf '%s\n' "${out[*]}")
}

# "LO HI": the run of consecutive ports of the list $1 that holds the port $2, however the list joins
# or splits it; false when the list does not hold $2.
ports_run() {
  local item items lo=$2 hi=$2 grown=1
  ports_hold "$1" "$2" || return 1
  IFS=, read -ra items <<<"$1"
  while [ "$grown" = 1 ]; do
    grown=0
    for item in "${items[@]}"; do
      port_item "$item" && [ "$item_lo" -le "$((hi + 1))" ] && [ "$item_hi" -ge "$((lo - 1))" ] || continue
      if [ "$item_lo" -lt "$lo" ]; then lo=$item_lo grown=1; fi
      if [ "$item_hi" -gt "$hi" ]; then hi=$item_hi grown=1; fi
    done
  done
  echo "$lo $hi"
}

# The value after the note or setting $1 in SYSCTL_FILE (empty when it has none).
sysctl_file_value() {
  sed -n "s/^$1 //p" "$SYSCTL_FILE" 2>/dev/null | head -n 1 || true
}

# The list the install set, as its file notes it (the file of an earlier version of the install has
# no such note and holds the list as its setting).
sysctl_install_list() {
  local list
  list=$(sysctl_file_value "$SYSCTL_SET_NOTE")
  [ -n "$list" ] || list=$(sysctl_file_value "$SYSCTL_SETTING")
  printf '%s\n' "$list"
}
