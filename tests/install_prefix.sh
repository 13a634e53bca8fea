#!/bin/sh
# SPDX-License-Identifier: MIT
# An install under another prefix names its own paths: the nightly wrapper
# runs that prefix's programs, and the cron file and the unit run that
# wrapper. Installs the build tree BUILD into a scratch DESTDIR per prefix.
set -u
build="${1:?usage: tests/install_prefix.sh BUILD}"
work="$(mktemp -d "${TMPDIR:-/tmp}/ixinstall-XXXXXX")" || exit 2
trap 'rm -rf "$work"' EXIT INT TERM

fail() {
    echo "install_prefix: $*" >&2
    exit 1
}

for prefix in /usr/local /opt/board-tools; do
    dest="$work/dest"
    rm -rf "$dest"
    DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1 ||
        fail "cmake --install --prefix $prefix: $(tail -n 5 "$work/install.log")"
    helper="$dest$prefix/libexec/ixcore/pack-nightly"
    doc="$dest$prefix/share/doc/ixcore"
    [ -x "$helper" ] || fail "no executable libexec/ixcore/pack-nightly under $prefix"
    grep -qx "bindir=\"\${IXCORE_BINDIR:-$prefix/bin}\"" "$helper" || fail "the wrapper under $prefix runs other programs"
    grep -qx "ExecStart=$prefix/libexec/ixcore/pack-nightly /srv/board 30" "$doc/examples/systemd/ixcore-pack.service" ||
        fail "the unit under $prefix does not run its own wrapper: $(grep ExecStart "$doc/examples/systemd/ixcore-pack.service")"
    grep -q "^Documentation=.*file:$prefix/share/doc/ixcore/README.md\$" "$doc/examples/systemd/ixcore-pack.service" ||
        fail "the unit under $prefix names another README"
    grep -q "^30 3 \* \* \* board $prefix/libexec/ixcore/pack-nightly " "$doc/examples/cron.d/ixcore-pack" ||
        fail "the cron file under $prefix does not run its own wrapper"
    ! grep -rq '@IXCORE_' "$helper" "$doc/examples" || fail "a template variable was left under $prefix"
    grep -q '^## The nightly job' "$doc/README.md" || fail "the README under $prefix is not the user's"
    # Run from the scratch root, the wrapper looks for packnet where the
    # prefix put it, not on the PATH, and says so.
    mkdir -p "$work/board"
    PATH="$build:$PATH" "$helper" "$work/board" 30 > "$work/run.log" 2>&1
    code=$?
    [ "$code" -eq 1 ] || fail "the wrapper under $prefix, away from its programs, exited $code: $(cat "$work/run.log")"
    grep -q "exit 1 ($prefix/bin/packnet is not there)" "$work/run.log" ||
        fail "the wrapper under $prefix did not look for $prefix/bin/packnet: $(cat "$work/run.log")"
done
echo "install_prefix: /usr/local and /opt/board-tools installs name their own wrapper and programs"
