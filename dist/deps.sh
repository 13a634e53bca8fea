#!/bin/sh
# Installs the Debian packages the build, the tests and the package need,
# only those missing; as another user than root it names them and stops.
set -u

# cmake g++ make: the build; libgtest-dev faketime: the tests; clang
# libclang-rt-14-dev: the fuzz run; libsqlite3-dev strace: the benchmarks;
# glusterfs-*, fuse3: the test on a network volume; dpkg-dev file: make deb.
packages="cmake g++ make clang libgtest-dev libsqlite3-dev libclang-rt-14-dev faketime
strace glusterfs-server glusterfs-client fuse3 dpkg-dev file"

if [ "${IXCORE_SKIP_DEPS:-0}" = 1 ]; then
    exit 0
fi
if ! command -v dpkg-query > /dev/null 2>&1; then
    echo "deps: not a Debian system (no dpkg-query): install by hand: $(echo $packages)" >&2
    echo "deps: then set IXCORE_SKIP_DEPS=1 to go on" >&2
    exit 2
fi

# One query for all; a package never seen prints nothing on stdout.
installed="$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' $packages 2> /dev/null |
    awk '$2 == "ii" { print $1 }')"
missing=""
for p in $packages; do
    printf '%s\n' "$installed" | grep -qxF "$p" || missing="$missing $p"
done
missing="${missing# }"
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing Debian packages: $missing" >&2
    echo "deps: install them as root with:" >&2
    echo "    apt-get update && apt-get install -y $missing" >&2
    exit 2
fi

echo "deps: installing $missing"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have no package lists, an old one stale lists.
apt-get update -q || exit 2
# shellcheck disable=SC2086
apt-get install -y -q $missing || exit 2
