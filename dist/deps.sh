#!/bin/sh
# SPDX-License-Identifier: MIT
# Installs the Debian packages one step needs, only those missing; as another
# user than root it names them and stops. The step is the first argument:
# demo (build and the demo), deb (the Debian package) or check (every test).
set -u

# cmake g++ make libgtest-dev: the build (make build builds the tests too);
# nlohmann-json3-dev: the JSON parser of ixload and the tools.
demo="cmake g++ make libgtest-dev nlohmann-json3-dev"
# dpkg-dev debhelper: make deb; lintian man-db logrotate: its check.
deb="cmake g++ make dpkg-dev debhelper nlohmann-json3-dev"
# faketime: the pack runs' clock; clang libclang-rt-14-dev: the fuzz run and
# the clang build; libsqlite3-dev strace: the benchmarks' tests;
# glusterfs-*, fuse3: the test on a network volume; vde2: the benchmark's
# delayed link to the volume's server (vde_switch, wirefilter).
check="$demo dpkg-dev debhelper lintian man-db logrotate faketime clang libclang-rt-14-dev libsqlite3-dev strace
glusterfs-server glusterfs-client fuse3 vde2"

step="${1:-check}"
case "$step" in
    demo) packages="$demo" ;;
    deb) packages="$deb" ;;
    check) packages="$check" ;;
    *) echo "usage: dist/deps.sh [demo|deb|check]" >&2; exit 2 ;;
esac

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
    echo "deps: make $step needs the missing Debian packages: $missing" >&2
    echo "deps: install them as root with:" >&2
    echo "    apt-get update && apt-get install -y $missing" >&2
    exit 2
fi

echo "deps: installing for make $step: $missing"
export DEBIAN_FRONTEND=noninteractive
# A fresh machine may have no package lists, an old one stale lists.
apt-get update -q || exit 2
# shellcheck disable=SC2086
apt-get install -y -q $missing || exit 2
