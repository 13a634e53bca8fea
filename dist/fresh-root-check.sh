#!/bin/sh
# SPDX-License-Identifier: MIT
# Tries the repository as a new user on a fresh Debian 12 would: a minimal root
# made by debootstrap with only make and git added, the repository cloned into
# it, then as root `make demo` and `make check` (what CI runs), RUNS times, the
# runs side by side. apt needs the network, so the steps that install run in
# the host's network namespace; `make check` runs in a namespace of its own,
# so that the roots' GlusterFS daemons never meet.
set -eu

usage() {
    cat <<'EOF'
usage: dist/fresh-root-check.sh [--runs N] [--rev REV] [--work DIR] [--jobs N]
As root, on a Debian host with debootstrap: makes a minimal Debian 12 root
(make and git added), and in N copies of it (default 5) clones the repository at
REV (default HEAD), runs `make demo`, then `make check` with the GlusterFS
test required. Logs in DIR (default /var/tmp/ixcore-fresh-roots), one per run.
Exit code: 0 every run passed, 1 a run failed (its log is named), 2 usage
error or the host cannot make roots.
EOF
}

runs=5; rev=HEAD; work=/var/tmp/ixcore-fresh-roots; jobs=4
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs="$2"; shift 2 ;;
        --rev) rev="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        *) usage >&2; exit 2 ;;
    esac
done
[ "$(id -u)" = 0 ] || { echo "fresh-root-check: must run as root (chroot, mounts, namespaces)" >&2; exit 2; }
command -v debootstrap > /dev/null || { echo "fresh-root-check: needs debootstrap (apt-get install debootstrap)" >&2; exit 2; }
repo=$(cd "$(dirname "$0")/.." && pwd)
rev=$(git -C "$repo" rev-parse "$rev")
mkdir -p "$work"

# The pristine root: what a minimal install with make and git holds, with the
# /etc/hosts an installer writes (debootstrap writes none, and GlusterFS
# resolves the host's own name).
pristine="$work/pristine"
if [ ! -x "$pristine/usr/bin/git" ]; then
    rm -rf "$pristine"
    debootstrap --variant=minbase --include=make,git bookworm "$pristine" \
        http://deb.debian.org/debian > "$work/debootstrap.log" 2>&1
fi
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    "$(hostname)" > "$pristine/etc/hosts"

# Runs a shell command as root inside the root $1, /proc, /sys and /dev mounted.
enter() {
    r="$1"; shift
    for m in proc sys dev dev/pts dev/shm; do mkdir -p "$r/$m"; done
    mountpoint -q "$r/proc" || mount -t proc proc "$r/proc"
    mountpoint -q "$r/sys" || mount --rbind /sys "$r/sys"
    mountpoint -q "$r/dev" || mount --bind /dev "$r/dev"
    mountpoint -q "$r/dev/pts" || mount --bind /dev/pts "$r/dev/pts"
    mountpoint -q "$r/dev/shm" || mount -t tmpfs shm "$r/dev/shm"
    chroot "$r" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        TERM=dumb LANG=C.UTF-8 /bin/sh -c "$*"
}

leave() {
    for m in dev/shm dev/pts dev sys proc; do umount -R "$1/$m" 2>/dev/null || umount -l "$1/$m" 2>/dev/null || true; done
}

one_run() {
    n="$1"; r="$work/root$n"; log="$work/run$n.log"
    rm -rf "$r"; cp -a "$pristine" "$r"
    git clone -q "$repo" "$r/root/ixcore"
    git -C "$r/root/ixcore" checkout -q "$rev"
    start=$(date +%s); rc=0
    {
        echo "=== run $n at $rev, $(date -u)"
        enter "$r" "cd /root/ixcore && make demo JOBS=$jobs" || rc=$?
        echo "demo-rc=$rc $(( $(date +%s) - start ))s"
        if [ "$rc" = 0 ]; then enter "$r" "cd /root/ixcore && make deps" || rc=$?; fi
        if [ "$rc" = 0 ]; then
            unshare -n sh -c "ip link set lo up && chroot '$r' /usr/bin/env -i HOME=/root \
                PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb LANG=C.UTF-8 \
                IXCORE_REQUIRE_GLUSTER=1 /bin/sh -c 'cd /root/ixcore && make check JOBS=$jobs'" || rc=$?
            echo "check-rc=$rc $(( $(date +%s) - start ))s"
        fi
    } > "$log" 2>&1
    leave "$r"
    return "$rc"
}

pids=""
for n in $(seq 1 "$runs"); do
    one_run "$n" & pids="$pids $!"
    sleep 30   # the runs' apt steps need not all start at once
done
failed=0; n=0
for p in $pids; do
    n=$((n + 1))
    if wait "$p"; then echo "fresh-root-check: run $n passed ($work/run$n.log)"
    else echo "fresh-root-check: run $n FAILED: $work/run$n.log"; failed=1; fi
done
exit "$failed"
