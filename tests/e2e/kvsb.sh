# Throw-away test hosts for end-to-end tests. Source it from bash; needs root, iproute2, util-linux.
#
# A host is a named network namespace plus one holder process in a private mount namespace whose "/"
# is a copy-on-write overlay of the real "/" (upper layer on tmpfs), so whatever the program under test
# writes (/etc, /var/log, /usr/local, /.Veltrane, /run, /tmp) lands in memory and goes with the holder.
# The holder is PID 1 of its own PID namespace: ending it ends every process started inside.
# Folders listed in KVSB_BIND (the build folder, say) are bind-mounted read-write into the view.
# Every host starts without the product, whatever the machine holds (scripts/install.sh may have run
# there): its folders, its unit and kvcli link, its sysctl file, root's caches of it and the group
# "koravel" are hidden in the host's view (kvsb_clean); the machine keeps them.
: "${KVSB_RUN:=kvt$$}"          # unique per test run; netns names are machine-wide
: "${KVSB_STATE:=/tmp/kvsb}"    # bookkeeping, one folder per run
: "${KVSB_BIND:=}"
# KVSB_OWNER: the PID whose life keeps the hosts of this run (default: this shell)

kvsb_dir() { echo "$KVSB_STATE/$KVSB_RUN"; }
kvsb_ns() { echo "$KVSB_RUN-$1"; }
kvsb_holder() {
  local p; p=$(cat "$(kvsb_dir)/$1.holder" 2>/dev/null)
  [ "${p:-0}" -gt 1 ] 2>/dev/null || { echo "no holder for $1" >&2; return 1; }
  echo "$p"
}

# Whether a holder's root (readlink /proc/PID/root) is already the overlay. Inside a container the
# kernel may show it with the container's own path in front ("/mnt/root/mnt/root"): its end counts.
kvsb_rooted() { case "$1" in */mnt/root) return 0 ;; *) return 1 ;; esac; }

# The run's folder appears with its owner file already in it, written once: a sweep by another run
# that found the folder without its owner, or the file emptied by a rewrite, would take this run's
# hosts down under its tests.
kvsb_claim() {
  local d t; d=$(kvsb_dir)
  [ -s "$d/owner" ] && return 0
  mkdir -p "$KVSB_STATE" && t=$(mktemp -d "$KVSB_STATE/.new.XXXXXX") || return
  echo "${KVSB_OWNER:-$$}" > "$t/owner"
  mv -T "$t" "$d" 2>/dev/null || rm -rf "$t"
  [ -s "$d/owner" ] || { echo "kvsb: $d has no owner" >&2; return 1; }
}

sb_host() {  # sb_host NAME: make the host with lo up and its holder running
  local n=$1 ns d pf i; ns=$(kvsb_ns "$1"); d=$(kvsb_dir); kvsb_claim || return
  ip netns add "$ns" || return
  ip -n "$ns" link set lo up
  pf="$d/$n.holder"; rm -f "$pf"
  KVSB_BIND="$KVSB_BIND $d" setsid ip netns exec "$ns" unshare --mount --propagation private --pid --fork --kill-child \
    bash -c "$(declare -f kvsb_root kvsb_clean); kvsb_root '$pf'" </dev/null >"$d/$n.holder.log" 2>&1 &
  for i in $(seq 200); do
    [ -s "$pf" ] && kvsb_rooted "$(readlink "/proc/$(cat "$pf")/root")" && return 0
    sleep 0.05
  done
  echo "sb_host $n: holder did not start: $(cat "$d/$n.holder.log")" >&2
  return 1
}

kvsb_root() {  # inside the new mount namespace: build the overlay root, then become the holder
  set -e
  local S=/mnt b hp _
  mount -t tmpfs -o mode=0700 kvsb $S
  mkdir -p $S/up $S/wk $S/root
  mount -t overlay kvroot -o lowerdir=/,upperdir=$S/up,workdir=$S/wk $S/root
  mountpoint -q $S/root
  kvsb_clean $S/root
  mount --rbind /dev $S/root/dev
  mount -t tmpfs -o mode=1777 tmpfs $S/root/dev/shm
  mount -t sysfs sysfs $S/root/sys
  mount -t tmpfs tmpfs $S/root/tmp
  mount -t tmpfs -o mode=0755 tmpfs $S/root/run
  for b in $KVSB_BIND; do mkdir -p "$S/root$b"; mount --bind "$b" "$S/root$b"; done
  read -r hp _ </proc/self/stat   # our PID as the host sees it (this /proc is still the parent's)
  mount -t proc proc $S/root/proc
  cd $S/root
  echo "$hp" > "$1"
  # PID 1 of the host: reaps orphans; on TERM it exits and the kernel ends everything inside.
  exec chroot $S/root /bin/bash -c 'trap "exit 0" TERM; while :; do sleep 3600 & wait $!; done'
}

# kvsb_clean ROOT: removes the product's files and group from the overlay root ROOT (only in its upper
# layer: a removal there hides the lower file). Nothing else is mounted below ROOT yet.
kvsb_clean() {
  local r=$1 home f
  rm -rf "$r/etc/Veltrane" "$r/var/log/Veltrane" "$r/usr/local/koravel" "$r/.Veltrane" \
    "$r/etc/systemd/system/krservice.service" "$r"/etc/systemd/system/*.wants/krservice.service \
    "$r/etc/sysctl.d/99-zz-koravel.conf"
  if [ -L "$r/usr/local/bin/kvcli" ]; then rm -f "$r/usr/local/bin/kvcli"; fi
  home=$(awk -F: '$1 == "root" { print $6; exit }' "$r/etc/passwd")
  if [ -n "$home" ] && [ "$home" != / ]; then rm -rf "$r$home/.cache/Koravel" "$r$home/.Veltrane/Koravel"; fi
  for f in "$r/etc/group" "$r/etc/gshadow"; do
    if [ -f "$f" ] && grep -q '^koravel:' "$f"; then sed -i '/^koravel:/d' "$f"; fi
  done
}

sb_exec() {  # sb_exec NAME CMD...: run inside the host
  local p; p=$(kvsb_holder "$1") || return; shift
  nsenter -t "$p" -m -n -p -r -w "$@"
}

sb_path() { echo "/proc/$(kvsb_holder "$1")/root$2"; }  # host-side path of a file in the host's view

sb_link() {  # sb_link A IFA ADDR/PFX B IFB ADDR/PFX: a veth pair made directly inside the two hosts
  ip link add "$2" netns "$(kvsb_ns "$1")" type veth peer name "$5" netns "$(kvsb_ns "$4")" || return
  ip -n "$(kvsb_ns "$1")" addr add "$3" dev "$2" nodad 2>/dev/null || ip -n "$(kvsb_ns "$1")" addr add "$3" dev "$2"
  ip -n "$(kvsb_ns "$4")" addr add "$6" dev "$5" nodad 2>/dev/null || ip -n "$(kvsb_ns "$4")" addr add "$6" dev "$5"
  ip -n "$(kvsb_ns "$1")" link set "$2" up
  ip -n "$(kvsb_ns "$4")" link set "$5" up
}

sb_destroy() {  # sb_destroy NAME: TERM, then KILL, every process of the host; drop its namespace
  local ns p i; ns=$(kvsb_ns "$1")
  for p in $(ip netns pids "$ns" 2>/dev/null); do [ "$p" -gt 1 ] && kill -TERM "$p" 2>/dev/null; done
  for i in $(seq 30); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
  for p in $(ip netns pids "$ns" 2>/dev/null); do [ "$p" -gt 1 ] && kill -KILL "$p" 2>/dev/null; done
  for i in $(seq 30); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
  ip netns del "$ns" 2>/dev/null
  rm -f "$(kvsb_dir)/$1".*
}

sb_destroy_all() {  # every host of this run (for a trap on EXIT)
  local f ns
  for f in "$(kvsb_dir)"/*.holder.log; do [ -e "$f" ] || continue; f=${f##*/}; sb_destroy "${f%.holder.log}"; done
  ip netns list | awk '{print $1}' | grep "^$KVSB_RUN-" | while read -r ns; do sb_destroy "${ns#"$KVSB_RUN"-}"; done
  rm -rf "$(kvsb_dir)"
}

kvsb_owned() {  # kvsb_owned DIR: the run whose folder is DIR has an owner that lives
  local o=
  { read -r o <"$1/owner"; } 2>/dev/null
  kill -0 "$o" 2>/dev/null
}

sb_sweep() {  # leftovers of earlier runs whose owner is gone (a crash, SIGKILL, a CI time-out)
  local d r
  for d in "$KVSB_STATE"/kvt*; do
    [ -d "$d" ] || continue
    r=${d##*/}
    [ "$r" = "$KVSB_RUN" ] && continue
    kvsb_owned "$d" && continue
    ( KVSB_RUN=$r; sb_destroy_all )
  done
}
