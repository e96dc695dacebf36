# Shared by install.sh and uninstall.sh (sourced): where KRService goes and how it is stopped.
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
