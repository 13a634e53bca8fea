#!/bin/sh
# SPDX-License-Identifier: MIT
# Checks a built Debian package: lintian on the upload, the package's fields
# and manual pages, and its programs run from the PATH, unpacked into a
# temporary root, on a fresh board (debian/tests/smoke, as autopkgtest runs it).
set -u

changes="${1:?usage: dist/check-package.sh FILE.changes}"
[ $# -eq 1 ] || { echo "check-package: one .changes file expected, got: $*" >&2; exit 2; }
[ -f "$changes" ] || { echo "check-package: no file $changes" >&2; exit 2; }
here="$(cd "$(dirname "$0")/.." && pwd)"

fail() {
    echo "check-package: $*" >&2
    exit 1
}

# The binary package of the upload (not its -dbgsym), beside the .changes.
deb="$(dirname "$changes")/$(sed -n 's/^ [0-9a-f]\{32\} [0-9]* [^ ]* [^ ]* \(ixcore_[^ ]*\.deb\)$/\1/p' "$changes")"
[ -f "$deb" ] || fail "$changes names no ixcore_*.deb beside it"

# Errors and warnings fail; informational tags are allowed (dist/README.md).
command -v lintian > /dev/null 2>&1 || fail "lintian is missing (make deps installs it)"
tags="$(lintian --fail-on error,warning "$changes" 2> /dev/null)"
code=$?
[ "$code" -eq 0 ] || fail "lintian (exit $code) on $changes:
$tags"

work="$(mktemp -d "${TMPDIR:-/tmp}/ixpkg-XXXXXX")" || exit 2
trap 'rm -rf "$work"' EXIT INT TERM

name="$(dpkg-deb -f "$deb" Package)" || fail "dpkg-deb cannot read $deb"
version="$(dpkg-deb -f "$deb" Version)"
depends="$(dpkg-deb -f "$deb" Depends)"
[ "$name" = ixcore ] || fail "package name is '$name', not ixcore"
[ -n "$version" ] || fail "no version"
case "$depends" in *libc6*) ;; *) fail "Depends names no libc6: '$depends'" ;; esac
case "$depends" in *libstdc++6*) ;; *) fail "Depends names no libstdc++6: '$depends'" ;; esac

root="$work/root"
dpkg -x "$deb" "$root" || fail "dpkg -x failed"
bin="$root/usr/bin"
doc="$root/usr/share/doc/ixcore"
for program in packnet packsolo mkboard ixcheck ixstat ixdump ixload; do
    [ -x "$bin/$program" ] || fail "usr/bin/$program is not in the package"
done
for example in cron.d/ixcore-pack systemd/ixcore-pack.service systemd/ixcore-pack.timer logrotate.d/ixcore-pack; do
    [ -f "$root/usr/share/doc/ixcore/examples/$example" ] || fail "the example $example is not in the package"
done
helper="$root/usr/libexec/ixcore/pack-nightly"
[ -x "$helper" ] || fail "usr/libexec/ixcore/pack-nightly, the nightly wrapper, is not in the package"
[ ! -e "$bin/boardload" ] || fail "the soak test's boardload is in the package"
for file in copyright changelog.gz README.md.gz; do
    [ -f "$doc/$file" ] || fail "no usr/share/doc/ixcore/$file"
done
grep -q '^License: MIT' "$doc/copyright" || fail "the copyright file names no MIT licence"
# The installed README is the user's; the developers' stays in the source.
gzip -dc "$doc/README.md.gz" | grep -q '^## The nightly job' || fail "README.md.gz is not the user's README"
! gzip -dc "$doc/README.md.gz" | grep -q -i -e glusterfs -e fuzz || fail "README.md.gz carries the developers' material"
description="$(dpkg-deb -f "$deb" Description)"

# Each program: its compressed page without warnings, named in the
# description; --help where its page offers it: exit 0 and text on stdout.
programs=0
for path in "$bin"/*; do
    program="${path##*/}"
    page="$root/usr/share/man/man1/$program.1.gz"
    [ -f "$page" ] || fail "no manual page for $program (usr/share/man/man1/$program.1.gz)"
    case "$description" in *"$program"*) ;; *) fail "the description does not name $program" ;; esac
    if command -v man > /dev/null 2>&1; then
        warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)"
        [ -z "$warnings" ] || fail "the manual page of $program has warnings: $warnings"
        MANWIDTH=80 man -l "$page" 2> /dev/null | grep -q "EXIT STATUS" || fail "$program.1 has no EXIT STATUS"
    fi
    if gzip -dc "$page" | grep -q -e '\\-\\-help' -e '--help'; then
        "$path" --help > "$work/help.txt" 2> "$work/help.err" ||
            fail "$program --help exited $?: $(head -n 3 "$work/help.txt" "$work/help.err")"
        [ -s "$work/help.txt" ] || fail "$program --help printed nothing on standard output"
    fi
    programs=$((programs + 1))
done

# The programs as a user runs them: by name, from the PATH.
PATH="$bin:$PATH"
export PATH
for program in packnet packsolo mkboard ixcheck ixstat ixdump ixload; do
    [ "$(command -v "$program")" = "$bin/$program" ] || fail "$program is not found first on the PATH"
done
for path in "$bin"/*; do
    program="${path##*/}"
    "$program" --version > "$work/version.txt" || fail "$program --version exited $?"
    [ "$(head -n 1 "$work/version.txt")" = "$program (ixcore) $version" ] || fail "$program --version is not the package's"
    grep -q '^License MIT' "$work/version.txt" || fail "$program --version names no licence"
done
"$helper" --version > "$work/version.txt" || fail "pack-nightly --version exited $?"
[ "$(head -n 1 "$work/version.txt")" = "pack-nightly (ixcore) $version" ] || fail "pack-nightly --version is not the package's"
grep -q '^License MIT' "$work/version.txt" || fail "pack-nightly --version names no licence"
"$helper" --help | grep -q '^usage: pack-nightly ' || fail "pack-nightly --help gives no usage"
TMPDIR="$work" "$here/debian/tests/smoke" || fail "the programs of the unpacked package failed on a fresh board"
"$here/dist/check-nightly.sh" "$root" "$work/nightly" || fail "the nightly examples do not run as written"

# No fault injection in what is shipped: no program names a knob of the test
# builds, and packnet with them set (a kill before its first write, a power
# cut before its first point) makes its whole run.
for path in "$bin"/*; do
    ! grep -a -q -e IXCORE_KILL_AFTER_WRITES -e IXCORE_POWER_CUT -e IXCORE_CUT_POINTS_REPORT \
        -e IXCORE_BLOCK_CACHE -e IXCORE_DATE_SIEVE "$path" ||
        fail "${path##*/} carries the tests' fault injection"
done
mkboard --users 20 --forums 6 --members 60 --stale 10 --inactive 5 --seed 7 "$work/knobs" > /dev/null ||
    fail "mkboard failed"
(cd "$work/knobs" && NO_COLOR=1 IXCORE_KILL_AFTER_WRITES=1 IXCORE_POWER_CUT_AT=1 packnet 30) > "$work/knobs.txt" 2>&1 ||
    fail "packnet with the test knobs set exited $?: $(tail -n 3 "$work/knobs.txt")"
grep -q "Number of records deleted" "$work/knobs.txt" || fail "packnet with the test knobs set made no whole run"
ixcheck "$work/knobs" > /dev/null || fail "the board packed with the test knobs set is not sound"

echo "check-package: $name $version ($depends): lintian clean; $programs programs with manual pages;" \
    "the pack runs, the preview, ixstat and the dump round trip agree on a fresh board and a fixture;" \
    "the nightly examples run as written"
