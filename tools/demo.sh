#!/bin/sh
# Demo of the pack command: packs two copies of the small fixture board, one
# with each program, and shows what each printed and its exit code.
set -u

build="${1:?usage: tools/demo.sh <build dir>}"
root="$(cd "$(dirname "$0")/.." && pwd)"
case "$build" in /*) ;; *) build="$(pwd)/$build" ;; esac

work="$(mktemp -d "${TMPDIR:-/tmp}/ixdemo-XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT INT TERM

status=0
for program in packnet packsolo; do
    if [ ! -x "$build/$program" ]; then
        echo "$build/$program is missing: build first (make build)." >&2
        exit 1
    fi
    board="$work/$program"
    cp -r "$root/tests/fixtures/board-small" "$board" || exit 1
    chmod -R u+w "$board"
    echo "=== $program 30 (board-small, TZ=UTC)"
    (cd "$board" && TZ=UTC "$build/$program" 30)
    code=$?
    printf '\033[0m'
    echo "=== $program exit code: $code"
    echo
    [ "$code" -eq 0 ] || status=1
done
exit "$status"
