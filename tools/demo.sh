#!/bin/sh
# SPDX-License-Identifier: MIT
# Demo of the pack command and the tools: builds a sample board with mkboard,
# checks it with ixcheck, packs one copy with each program (30 days) and
# checks what each left behind.
set -u

build="${1:?usage: tools/demo.sh <build dir>}"
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac
mkboard="$build/tools/mkboard"
ixcheck="$build/tools/ixcheck"

for tool in "$build/packnet" "$build/packsolo" "$mkboard" "$ixcheck"; do
    if [ ! -x "$tool" ]; then
        echo "$tool is missing: build first (make build)." >&2
        exit 1
    fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/ixdemo-XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT INT TERM

# The board's dates are made for this clock; the pack runs are held at it
# (when faketime is there), so that they delete exactly what mkboard counted.
now="$(date +%s)"
clock="$(TZ=UTC date -d "@$now" '+%Y-%m-%d %H:%M:%S')"
run_at_clock() {
    if command -v faketime > /dev/null 2>&1; then
        TZ=UTC faketime -f "$clock" "$@"
    else
        TZ=UTC "$@"
    fi
}

status=0
echo "=== mkboard: a board of 40 users, 8 forums, 300 memberships"
"$mkboard" --users 40 --forums 8 --members 300 --stale 30 --inactive 25 --seed 1996 --now "$now" \
    "$work/board" > "$work/mkboard.txt" || exit 1
cat "$work/mkboard.txt"
counted="$(sed -n 's/.* deletes=\([0-9]*\).*/\1/p' "$work/mkboard.txt")"
echo
echo "=== ixcheck on the new board"
"$ixcheck" "$work/board" || status=1
echo

for program in packnet packsolo; do
    board="$work/$program"
    cp -r "$work/board" "$board" || exit 1
    echo "=== $program 30 (TZ=UTC, clock $clock UTC)"
    (cd "$board" && run_at_clock "$build/$program" 30) > "$work/$program.txt"
    code=$?
    lines="$(grep -c 'User Name' "$work/$program.txt")"
    head -n 7 "$work/$program.txt"
    echo "    ... $lines listing lines in all"
    tail -n 2 "$work/$program.txt"
    printf '\033[0m'
    echo "=== $program exit code: $code"
    [ "$code" -eq 0 ] || status=1
    if [ "$lines" = "$counted" ]; then
        echo "=== $program deleted the $counted memberships mkboard counted"
    else
        echo "=== $program deleted $lines memberships, mkboard counted $counted"
        command -v faketime > /dev/null 2>&1 && status=1
    fi
    echo "=== ixcheck after $program"
    "$ixcheck" "$board" || status=1
    echo
done
exit "$status"
