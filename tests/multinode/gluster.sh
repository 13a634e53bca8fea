#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs a command on a GlusterFS volume of its own: glusterd with its own state,
# pid file and log, one brick on a temporary directory, three mounts of it (three
# "machines"), then everything removed again, also when the command fails.
#
#   tests/multinode/gluster.sh COMMAND [ARG...]
#
# The command finds the mounts in IXCORE_MULTINODE_MOUNTS (':'-separated) and the
# brick, the server's copy of the files, in IXCORE_MULTINODE_SERVER. Volume
# options come from gluster-volume.options ("key value" a line, '#' comments),
# mount options from the one line of gluster-mount.options. Without GlusterFS,
# FUSE or root the run is skipped (exit 77) with one line saying why; with
# IXCORE_REQUIRE_GLUSTER=1 that is a failure instead.
#
# With IXCORE_MULTINODE_SERVER_NETNS, IXCORE_MULTINODE_CLIENT_NETNS and
# IXCORE_MULTINODE_SERVER_ADDR set (bench/delayed_link.sh sets them), glusterd
# and its brick run in the server's network namespace at that address and
# the mounts' client processes in the clients' one: every call then crosses
# the link between them. The mounts themselves are made where this runs.
set -u

here=$(cd "$(dirname "$0")" && pwd)
mountCount=3

if [ $# -eq 0 ]; then
    echo "usage: $0 COMMAND [ARG...]" >&2
    exit 2
fi

unavailable() {
    if [ "${IXCORE_REQUIRE_GLUSTER:-}" = 1 ]; then
        echo "multinode: FAILED: $* (IXCORE_REQUIRE_GLUSTER=1)" >&2
        exit 1
    fi
    echo "multinode: skipped: $*"
    exit 77
}

for tool in glusterd gluster mount.glusterfs; do
    command -v "$tool" >/dev/null 2>&1 || unavailable "GlusterFS is not installed ($tool not found)"
done
[ -c /dev/fuse ] || unavailable "no FUSE device (/dev/fuse)"
[ "$(id -u)" = 0 ] || unavailable "glusterd and FUSE mounts need root"
# glusterd listens on a fixed socket and port: one that is already there is
# not ours, and its state is nobody's business here.
if gluster --mode=script pool list >/dev/null 2>&1; then
    unavailable "another glusterd is already running on this machine"
fi

# The brick is named by this machine's host name, which glusterd must find
# to be itself (the Debian installer puts it in /etc/hosts; debootstrap and
# some containers do not).
serverExec=()
clientExec=()
if [ -n "${IXCORE_MULTINODE_SERVER_NETNS:-}" ]; then
    host=$IXCORE_MULTINODE_SERVER_ADDR
    serverExec=(ip netns exec "$IXCORE_MULTINODE_SERVER_NETNS")
    # nsenter enters the network namespace alone, so the mount stays visible here.
    clientExec=(nsenter "--net=/run/netns/$IXCORE_MULTINODE_CLIENT_NETNS")
else
    host=$(hostname)
    getent hosts "$host" >/dev/null 2>&1 ||
        unavailable "the host name '$host' does not resolve (add '127.0.1.1 $host' to /etc/hosts)"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ixcore-gluster.XXXXXX") || unavailable "no temporary directory"
volume="ixcore$$"
started=0
created=0
mounts=()

stopDaemon() {   # pid file, name
    [ -s "$1" ] || return 0
    local pid
    pid=$(cat "$1")
    kill -0 "$pid" 2>/dev/null || return 0
    kill "$pid" 2>/dev/null
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.2
    done
    echo "multinode: $2 (pid $pid) did not stop; killing it" >&2
    kill -9 "$pid" 2>/dev/null
}

teardown() {
    local m
    for m in "${mounts[@]}"; do
        umount "$m" 2>/dev/null || { sleep 1; umount "$m" 2>/dev/null; } || umount -l "$m" 2>/dev/null
    done
    if [ $created = 1 ]; then
        gluster --mode=script volume stop "$volume" force >/dev/null 2>&1
        gluster --mode=script volume delete "$volume" >/dev/null 2>&1
    fi
    # The brick process, should the stop have left it.
    for pidFile in /var/run/gluster/vols/"$volume"/*.pid; do
        [ -e "$pidFile" ] && stopDaemon "$pidFile" "brick process"
    done
    [ $started = 1 ] && stopDaemon "$work/glusterd.pid" glusterd
    # glusterd names the brick's log after the brick's path, in its own log directory.
    local brickLog
    brickLog="/var/log/glusterfs/bricks/$(echo "${work#/}/brick" | tr / -).log"
    if [ "${IXCORE_MULTINODE_KEEP_LOGS:-}" != "" ]; then
        mkdir -p "$IXCORE_MULTINODE_KEEP_LOGS" && cp "$work"/*.log "$IXCORE_MULTINODE_KEEP_LOGS"/ 2>/dev/null
        cp "$brickLog" "$IXCORE_MULTINODE_KEEP_LOGS"/brick.log 2>/dev/null
    fi
    rm -f "$brickLog"
    rm -rf "$work"
}
trap teardown EXIT
trap 'exit 130' INT TERM

logTail() {
    echo "--- $1" >&2
    tail -n 20 "$1" >&2 2>/dev/null
}

mkdir -p "$work/state" "$work/brick"
cat >"$work/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $work/state
    option transport-type socket
    option transport.socket.listen-port 24007
    option transport.socket.read-fail-log off
    option ping-timeout 0
    option event-threads 1
end-volume
EOF

${serverExec[@]+"${serverExec[@]}"} glusterd -f "$work/glusterd.vol" -p "$work/glusterd.pid" -l "$work/glusterd.log" ||
    { logTail "$work/glusterd.log"; unavailable "glusterd does not start"; }
started=1
ready=0
for _ in $(seq 100); do
    if gluster --mode=script pool list >/dev/null 2>&1; then ready=1; break; fi
    sleep 0.2
done
[ $ready = 1 ] || { logTail "$work/glusterd.log"; unavailable "glusterd does not answer"; }

gluster --mode=script volume create "$volume" "$host:$work/brick" force >"$work/create.log" 2>&1 ||
    { logTail "$work/create.log"; unavailable "the volume cannot be made on $host:$work/brick"; }
created=1
while read -r key value rest; do
    case "$key" in ''|'#'*) continue ;; esac
    gluster --mode=script volume set "$volume" "$key" "$value" >>"$work/create.log" 2>&1 ||
        { logTail "$work/create.log"; unavailable "volume option $key $value is refused"; }
done <"$here/gluster-volume.options"
gluster --mode=script volume start "$volume" >>"$work/create.log" 2>&1 ||
    { logTail "$work/create.log"; unavailable "the volume does not start"; }

mountOptions=$(head -n 1 "$here/gluster-mount.options" 2>/dev/null | tr -d '[:space:]')
for k in $(seq "$mountCount"); do
    m="$work/m$k"
    mkdir -p "$m"
    ${clientExec[@]+"${clientExec[@]}"} mount -t glusterfs -o "log-file=$work/mount$k.log${mountOptions:+,$mountOptions}" \
        "$host:/$volume" "$m" ||
        { logTail "$work/mount$k.log"; unavailable "mount $k of the volume fails"; }
    mounts+=("$m")
    ready=0
    for _ in $(seq 100); do
        if mountpoint -q "$m" && [ -w "$m" ]; then ready=1; break; fi
        sleep 0.1
    done
    [ $ready = 1 ] || { logTail "$work/mount$k.log"; unavailable "mount $k of the volume does not come up"; }
done

IXCORE_MULTINODE_MOUNTS=$(IFS=:; echo "${mounts[*]}")
IXCORE_MULTINODE_SERVER="$work/brick"
export IXCORE_MULTINODE_MOUNTS IXCORE_MULTINODE_SERVER
echo "multinode: volume $volume on $host:$work/brick, $mountCount mounts; options: $(grep -v '^[[:space:]]*\(#\|$\)' "$here/gluster-volume.options" | tr '\n' ';')"
"$@"
rc=$?
exit $rc
