#!/bin/sh
# Checks a built Debian package: its fields and manual pages, and its
# programs run from the PATH, unpacked into a temporary root, on a fresh board.
set -u

deb="${1:?usage: dist/check-package.sh FILE.deb}"
[ $# -eq 1 ] || { echo "check-package: one package expected, got: $*" >&2; exit 2; }
[ -f "$deb" ] || { echo "check-package: no package $deb" >&2; exit 2; }

fail() {
    echo "check-package: $*" >&2
    exit 1
}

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
for program in packnet packsolo mkboard ixcheck ixstat ixdump ixload; do
    [ -x "$bin/$program" ] || fail "usr/bin/$program is not in the package"
done
for example in ixcore-pack.cron ixcore-pack.service ixcore-pack.timer; do
    [ -f "$root/usr/share/doc/ixcore/examples/$example" ] || fail "the example $example is not in the package"
done
[ ! -e "$bin/boardload" ] || fail "the soak test's boardload is in the package"
programs=0
for path in "$bin"/*; do
    program="${path##*/}"
    page="$root/usr/share/man/man1/$program.1"
    [ -f "$page" ] || fail "no manual page for $program (usr/share/man/man1/$program.1)"
    if command -v man > /dev/null 2>&1; then
        warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)"
        [ -z "$warnings" ] || fail "the manual page of $program has warnings: $warnings"
        MANWIDTH=80 man -l "$page" 2> /dev/null | grep -q "EXIT STATUS" || fail "$program.1 has no EXIT STATUS"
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
    [ "$("$program" --version)" = "$program (ixcore) $version" ] || fail "$program --version is not the package's"
done

# As tools/demo.sh: the pack runs are held at the clock the board was made
# for, so that each deletes exactly the count mkboard gives.
now="$(date +%s)"
clock="$(TZ=UTC date -d "@$now" '+%Y-%m-%d %H:%M:%S')"
command -v faketime > /dev/null 2>&1 || fail "faketime is missing (make deps installs it)"
mkboard --users 40 --forums 8 --members 300 --stale 30 --inactive 25 --seed 1996 --now "$now" \
    "$work/board" > "$work/mkboard.txt" || fail "mkboard failed: $(cat "$work/mkboard.txt")"
counted="$(sed -n 's/.* deletes=\([0-9]*\).*/\1/p' "$work/mkboard.txt")"
[ -n "$counted" ] && [ "$counted" -gt 0 ] || fail "mkboard gave no deletion count: $(cat "$work/mkboard.txt")"
ixcheck "$work/board" > "$work/ixcheck.txt" || fail "ixcheck on the new board: $(cat "$work/ixcheck.txt")"

for program in packsolo packnet; do
    board="$work/$program"
    cp -r "$work/board" "$board" || exit 2
    (cd "$board" && TZ=UTC faketime -f "$clock" "$program" 30) > "$work/$program.txt" 2>&1
    code=$?
    [ "$code" -eq 0 ] || fail "$program 30 exited $code: $(tail -n 3 "$work/$program.txt")"
    lines="$(grep -c 'User Name' "$work/$program.txt")"
    reported="$(sed -n 's/.*Number of records deleted: .\[1;31m\([0-9]*\).*/\1/p' "$work/$program.txt")"
    [ "$lines" = "$counted" ] || fail "$program 30 listed $lines deletions, mkboard counted $counted"
    [ "$reported" = "$counted" ] || fail "$program 30 reported '$reported' deleted, mkboard counted $counted"
    ixcheck "$board" > "$work/ixcheck.txt" || fail "ixcheck after $program: $(tail -n 5 "$work/ixcheck.txt")"
done

# The preview, the count and the round trip, from the PATH, on the fresh
# board and on a fixture.
fixture="$(cd "$(dirname "$0")/../tests/fixtures" && pwd)/board-small"
for board in "$work/board" "$fixture"; do
    copy="$work/look"
    rm -rf "$copy" && cp -r "$board" "$copy" || exit 2
    before="$(cd "$copy" && find . -type f -exec md5sum {} + | sort)"
    (cd "$copy" && NO_COLOR=1 TZ=UTC faketime -f "$clock" packnet --dry-run 30) > "$work/preview.txt" 2>&1 ||
        fail "packnet --dry-run 30 failed on $board: $(tail -n 3 "$work/preview.txt")"
    [ "$(cd "$copy" && find . -type f -exec md5sum {} + | sort)" = "$before" ] || fail "the preview changed $board"
    ! grep -q "$(printf '\033')" "$work/preview.txt" || fail "NO_COLOR=1 left colour sequences"
    previewed="$(sed -n 's/^Number of records that would be deleted: \([0-9]*\)$/\1/p' "$work/preview.txt")"
    stat="$(cd "$copy" && TZ=UTC faketime -f "$clock" ixstat --days 30 | sed -n 's/.* would delete \([0-9]*\) .*/\1/p')"
    [ -n "$previewed" ] && [ "$stat" = "$previewed" ] || fail "ixstat counted '$stat', the preview '$previewed'"
    mkdir "$copy/COPY" || exit 2
    (cd "$copy" && ixdump DATA/MEMBER > dump.jsonl && ixload COPY/MEMBER < dump.jsonl &&
        ixcheck COPY/MEMBER > /dev/null && ixdump COPY/MEMBER | cmp -s - dump.jsonl) ||
        fail "the ixdump/ixload round trip of $board/DATA/MEMBER failed"
done

echo "check-package: $name $version ($depends): $programs programs with manual pages;" \
    "packsolo 30 and packnet 30 from the PATH each deleted the $counted memberships mkboard counted;" \
    "the preview, ixstat and the dump round trip agree on a fresh board and a fixture"
