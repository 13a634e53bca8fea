#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command with a server network namespace behind a link of a fixed
# delay, as a LAN puts a file server one round trip away. This kernel has no
# netem, so the delay is vde2's wirefilter between two vde_switch instances:
#
#   ixw-srv:  ixw-vs 10.213.7.2 ── veth ── ixw-vl ┐
#   ixw-link: bridge ixw-brs ── tap ixw-ts ── vde_switch ── wirefilter (DELAY ms each way)
#             bridge ixw-brc ── tap ixw-tc ── vde_switch ──┘
#             ixw-brc 10.213.7.1 (the clients' side)
#
#   bench/delayed_link.sh DELAY_MS COMMAND [ARG...]
#
# The command learns the two namespaces and the server's address from
# IXCORE_MULTINODE_SERVER_NETNS, IXCORE_MULTINODE_CLIENT_NETNS and
# IXCORE_MULTINODE_SERVER_ADDR (tests/multinode/gluster.sh starts glusterd
# and its brick in the one and mounts from the other). The addresses exist
# inside the two namespaces only. Everything is removed again at the end.
# Needs root, ip(8), vde2; exit 77 with one line when something is missing.
set -u

if [ $# -lt 2 ]; then
    echo "usage: $0 DELAY_MS COMMAND [ARG...]" >&2
    exit 2
fi
delay=$1
shift

unavailable() {
    echo "delayed link: skipped: $*"
    exit 77
}
[ "$(id -u)" = 0 ] || unavailable "network namespaces need root"
for tool in ip vde_switch wirefilter nsenter; do
    command -v "$tool" > /dev/null 2>&1 || unavailable "$tool is not installed (vde2 has vde_switch and wirefilter)"
done
for ns in ixw-srv ixw-link; do
    ip netns list 2> /dev/null | grep -qw "$ns" && unavailable "namespace $ns exists already (another run of this script?)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/ixw-link.XXXXXX") || unavailable "no temporary directory"

stopPid() {   # pid file
    [ -s "$1" ] || return 0
    local pid
    pid=$(cat "$1")
    kill "$pid" 2> /dev/null || return 0
    for _ in $(seq 25); do
        kill -0 "$pid" 2> /dev/null || return 0
        sleep 0.2
    done
    kill -9 "$pid" 2> /dev/null
}

teardown() {
    stopPid "$work/wirefilter.pid"
    stopPid "$work/switch-s.pid"
    stopPid "$work/switch-c.pid"
    ip netns delete ixw-srv 2> /dev/null
    ip netns delete ixw-link 2> /dev/null
    rm -rf "$work"
}
trap teardown EXIT
trap 'exit 130' INT TERM

in_link() { ip netns exec ixw-link "$@"; }
in_srv() { ip netns exec ixw-srv "$@"; }

ip netns add ixw-srv && ip netns add ixw-link || unavailable "cannot make network namespaces"
ip link add ixw-vs type veth peer name ixw-vl &&
    ip link set ixw-vs netns ixw-srv && ip link set ixw-vl netns ixw-link || unavailable "cannot make the veth pair"
in_link vde_switch --daemon --tap ixw-ts --sock "$work/switch-s" --pidfile "$work/switch-s.pid" \
    --mgmt "$work/switch-s.mgmt" > /dev/null 2>&1 &&
    in_link vde_switch --daemon --tap ixw-tc --sock "$work/switch-c" --pidfile "$work/switch-c.pid" \
        --mgmt "$work/switch-c.mgmt" > /dev/null 2>&1 || unavailable "vde_switch does not start"
for _ in $(seq 50); do
    in_link ip link show ixw-ts > /dev/null 2>&1 && in_link ip link show ixw-tc > /dev/null 2>&1 && break
    sleep 0.1
done
wirefilter --daemon --pidfile "$work/wirefilter.pid" -v "$work/switch-s:$work/switch-c" -d "$delay" \
    --mgmt "$work/wirefilter.mgmt" > /dev/null 2>&1 || unavailable "wirefilter does not start"
{
    in_link ip link set lo up &&
    in_link ip link add ixw-brs type bridge && in_link ip link add ixw-brc type bridge &&
    in_link ip link set ixw-vl master ixw-brs && in_link ip link set ixw-ts master ixw-brs &&
    in_link ip link set ixw-tc master ixw-brc &&
    in_link ip addr add 10.213.7.1/24 dev ixw-brc &&
    for dev in ixw-vl ixw-ts ixw-tc ixw-brs ixw-brc; do in_link ip link set "$dev" up || exit 1; done &&
    in_srv ip link set lo up && in_srv ip addr add 10.213.7.2/24 dev ixw-vs && in_srv ip link set ixw-vs up
} || unavailable "cannot lay out the link"

# The link is up when the server answers through it: a connection to a
# port nobody listens on is refused at once, one round trip (ping may not
# be installed; bash connects by itself, so the loop times the link alone).
probe='s=$EPOCHREALTIME; for i in $(seq 20); do exec 3<>/dev/tcp/10.213.7.2/9; done 2> /dev/null; e=$EPOCHREALTIME
       echo "$s $e" | awk "{ printf \"%.2f\", (\$2 - \$1) * 1000 / 20 }"'
up=0
for _ in $(seq 50); do
    if in_link bash -c 'exec 3<>/dev/tcp/10.213.7.2/9' 2>&1 | grep -q refused; then up=1; break; fi
    sleep 0.2
done
[ $up = 1 ] || unavailable "10.213.7.2 does not answer through the link"
echo "delayed link: ${delay} ms each way through wirefilter; a round trip $(in_link bash -c "$probe") ms"

export IXCORE_MULTINODE_SERVER_NETNS=ixw-srv IXCORE_MULTINODE_CLIENT_NETNS=ixw-link \
    IXCORE_MULTINODE_SERVER_ADDR=10.213.7.2
"$@"
