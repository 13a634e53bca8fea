#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs two builds of the programs on the same boards and reports every
# difference: console output, exit codes, the files left behind (byte for byte)
# and the DOS layer's call counts. A change meant to keep behaviour (a
# refactor) must come out of it with no difference.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/compare_builds.sh [options] OLD_BUILD NEW_BUILD
Runs both builds' packsolo, packnet, mkboard, ixcheck, ixrepair and ixstat on
the same boards, each from the same path and at the same frozen clock, and
compares stdout, stderr, exit code, every file left behind, and the call counts
(IXCORE_SYSCALL_REPORT). The boards:
  - the fixtures (the repository's tests/fixtures, or the directory FIXTURES
    names), both pack programs;
  - mkboard boards of the benchmark's shape (--sizes), both pack programs;
  - --random small boards of random shape, both pack programs, each also
    made by both builds' mkboard (the boards must be identical);
  - --damaged small boards with random damage (byte flips, cut files, zeroed
    header fields): ixcheck, then ixrepair and ixcheck again, on both builds.
      --sizes "N ..."   benchmark board sizes (default "10000 60000")
      --random N        random boards (default 300)
      --damaged N       damaged boards (default 200)
      --seed N          first seed (default 1)
      --jobs N          cases run at once (default: nproc/2)
      --work DIR        work directory (default: a new one under /tmp, removed
                        when nothing differs)
      --compare-calls 0 do not compare call counts (for a change that is meant
                        to change them; everything else is still compared)
      --except-calls "NAME ..."
                        compare the call counts but these lines (e.g. reads,
                        for a change meant to alter that count alone)
  -h, --help            this text
Exit code: 0 no difference, 1 differences (listed, with the work directory kept),
2 usage error or a build without the programs.
EOF
}

here=$(cd "$(dirname "$0")/.." && pwd)
sizes="10000 60000"; random=300; damaged=200; seed=1; jobs=$(( $(nproc) / 2 )); work=""
compare_calls=1
except_calls=""
while [ $# -gt 0 ]; do
    case "$1" in
        --sizes) sizes="$2"; shift 2 ;;
        --random) random="$2"; shift 2 ;;
        --damaged) damaged="$2"; shift 2 ;;
        --seed) seed="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        --work) work="$2"; shift 2 ;;
        --compare-calls) compare_calls="$2"; shift 2 ;;
        --except-calls) except_calls="$2"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        --case) shift; break ;;
        -*) echo "compare_builds: unknown option $1" >&2; usage >&2; exit 2 ;;
        *) break ;;
    esac
done
[ "$jobs" -ge 1 ] || jobs=1

# The fixtures' frozen clock; mkboard dates its boards for it.
clock='2026-12-22 12:00:00'
now=1797940800

# Where a build keeps a program: the top of the build tree or tools/.
program() {
    local build="$1" name="$2"
    if [ -x "$build/$name" ]; then echo "$build/$name"; else echo "$build/tools/$name"; fi
}

# Runs one program of one build in DIR (its working directory) and leaves
# out.txt, err.txt, rc.txt and calls.txt in RESULT.
run_in() {
    local result="$1" dir="$2"; shift 2
    mkdir -p "$result"
    local rc=0
    (cd "$dir" && TZ=UTC IXCORE_SYSCALL_REPORT="$result/calls.txt" \
        timeout 600 faketime -f "$clock" "$@" > "$result/out.txt" 2> "$result/err.txt") || rc=$?
    echo "$rc" > "$result/rc.txt"
    [ -f "$result/calls.txt" ] || : > "$result/calls.txt"
}

# The call counts compared: every line but those --except-calls names.
calls_kept() {
    local name pattern=""
    for name in $except_calls; do pattern="$pattern|^$name="; done
    if [ -z "$pattern" ]; then cat "$1"; else grep -Ev "${pattern#|}" "$1" || true; fi
}

# Compares two result directories and two board trees; prints a line per
# difference, prefixed by the case name.
compare() {
    local name="$1" a="$2" b="$3"
    local f
    for f in out.txt err.txt rc.txt; do
        cmp -s "$a/$f" "$b/$f" || { echo "$name: $f differs"; diff "$a/$f" "$b/$f" | head -5 | sed "s|^|$name:   |"; }
    done
    if [ "$compare_calls" = 1 ] && ! cmp -s <(calls_kept "$a/calls.txt") <(calls_kept "$b/calls.txt"); then
        echo "$name: calls differ: $(tr '\n' ' ' < "$a/calls.txt") | $(tr '\n' ' ' < "$b/calls.txt")"
    fi
}

compare_trees() {
    local name="$1" a="$2" b="$3"
    local out
    out=$(diff -r "$a" "$b" 2>&1 | sed 's/^Binary files \(.*\) and .* differ$/\1 differs/' | head -5) || true
    [ -z "$out" ] || echo "$out" | sed "s|^|$name: files: |"
}

# One case: copy the board SRC to the case's run path, run the command with
# each build from that same path, keep each tree, compare.
# Usage: pack_case NAME SRC PROGRAM ARGS...
pack_case() {
    local name="$1" src="$2" prog="$3"; shift 3
    local c="$work/cases/$name" side build
    rm -rf "$c"; mkdir -p "$c"
    for side in old new; do
        build=$old; [ "$side" = old ] || build=$new
        cp -r "$src" "$c/run"
        run_in "$c/$side.result" "$c/run" "$(program "$build" "$prog")" "$@"
        mv "$c/run" "$c/$side.board"
    done
    compare "$name" "$c/old.result" "$c/new.result"
    compare_trees "$name" "$c/old.board" "$c/new.board"
}

# Each build's ixcheck on the board that build's run left in the case
# directory CASE; compared under NAME.
check_both() {
    local name="$1" c="$2"
    run_in "$c/old.check" "$c/old.board" "$(program "$old" ixcheck)" .
    run_in "$c/new.check" "$c/new.board" "$(program "$new" ixcheck)" .
    compare "$name" "$c/old.check" "$c/new.check"
}

# A board of random shape from SEED: small enough for hundreds of cases,
# large enough for splits, emptied leaves and several index levels.
random_shape() {
    local s="$1"
    local users=$(( 5 + (s * 7919) % 400 ))
    local forums=$(( 2 + (s * 104729) % 60 ))
    local most=$(( users * forums ))
    local members=$(( 20 + (s * 15485863) % 3000 ))
    [ "$members" -le "$most" ] || members=$most
    local stale=$(( (s * 31) % 101 ))
    local inactive=$(( (s * 17) % 60 ))
    echo "--users $users --forums $forums --members $members --stale $stale --inactive $inactive --seed $s --now $now"
}

make_board() {
    local build="$1" dir="$2"; shift 2
    "$(program "$build" mkboard)" "$@" --data-dir DATA "$dir" > /dev/null
}

# Damages one file of the board at DIR, chosen and damaged by SEED; prints
# what it did.
damage_board() {
    python3 - "$1" "$2" <<'EOF'
import os, random, sys
board, seed = sys.argv[1], int(sys.argv[2])
r = random.Random(seed)
data = os.path.join(board, 'DATA')
files = sorted(f for f in os.listdir(data) if f.endswith(('.DAT', '.IDX')))
path = os.path.join(data, r.choice(files))
size = os.path.getsize(path)
kind = r.choice(['flip', 'flip', 'flips', 'cut', 'header'])
with open(path, 'r+b') as f:
    if kind == 'cut' and size > 1:
        f.truncate(r.randrange(1, size))
    elif kind == 'header':
        at = r.randrange(0, min(size, 128) - 3)
        f.seek(at); f.write(b'\0\0\0\0')
    else:
        for _ in range(1 if kind == 'flip' else r.randrange(2, 12)):
            at = r.randrange(0, size)
            f.seek(at); b = f.read(1)[0]
            f.seek(at); f.write(bytes([b ^ (1 << r.randrange(8))]))
print(kind, os.path.basename(path))
EOF
}

# The cases, run by xargs in separate invocations of this script.
run_case() {
    local kind="$1" arg="$2" prog="${3:-}"
    case "$kind" in
        fixture)
            pack_case "fixture-$arg-$prog" "$fixtures/$arg" "$prog" 30 ;;
        bench)
            local b="$work/boards/bench-$arg"
            pack_case "bench-$arg-$prog" "$b" "$prog" 30 ;;
        random)
            local c="$work/cases/random-$arg" shape
            shape=$(random_shape "$arg")
            rm -rf "$c"; mkdir -p "$c"
            # shellcheck disable=SC2086
            make_board "$old" "$c/old.mk" $shape
            # shellcheck disable=SC2086
            make_board "$new" "$c/new.mk" $shape
            compare_trees "mkboard-$arg" "$c/old.mk" "$c/new.mk"
            local p
            for p in packsolo packnet; do
                pack_case "random-$arg-$p" "$c/old.mk" "$p" 30
                check_both "random-$arg-$p-ixcheck" "$work/cases/random-$arg-$p"
            done ;;
        damaged)
            local c="$work/cases/damaged-$arg" what
            rm -rf "$c"; mkdir -p "$c"
            # shellcheck disable=SC2046
            make_board "$old" "$c/board" $(random_shape "$((arg + 100000))")
            what=$(damage_board "$c/board" "$arg")
            echo "$what" > "$c/damage.txt"
            pack_case "damaged-$arg-ixcheck" "$c/board" ixcheck .
            pack_case "damaged-$arg-ixrepair" "$c/board" ixrepair .
            check_both "damaged-$arg-after-repair" "$work/cases/damaged-$arg-ixrepair" ;;
    esac
}

if [ "${1:-}" = "" ] || [ "${2:-}" = "" ]; then usage >&2; exit 2; fi
old=$(cd "$1" && pwd); new=$(cd "$2" && pwd); shift 2
fixtures=${FIXTURES:-$here/tests/fixtures}

if [ "${COMPARE_CASE:-}" != "" ]; then
    # A case's directories stay only when it found a difference.
    # shellcheck disable=SC2086
    found=$(run_case $COMPARE_CASE 2>&1)
    set -- $COMPARE_CASE
    if [ -n "$found" ]; then
        echo "$found"
        [ "$1" != damaged ] || echo "$1-$2: damage $(cat "$work/cases/$1-$2/damage.txt")"
    elif [ "$1" = random ] || [ "$1" = damaged ]; then
        rm -rf "$work/cases/$1-$2" "$work/cases/$1-$2-"*
    fi
    exit 0
fi

for b in "$old" "$new"; do
    for p in packsolo packnet mkboard ixcheck ixrepair; do
        [ -x "$(program "$b" "$p")" ] || { echo "compare_builds: $b has no $p" >&2; exit 2; }
    done
done
command -v faketime > /dev/null || { echo "compare_builds: needs faketime (Debian: faketime)" >&2; exit 2; }

cleanup=0
if [ -z "$work" ]; then work=$(mktemp -d /tmp/compare-builds.XXXXXX); cleanup=1; fi
mkdir -p "$work/cases" "$work/boards"

# The benchmark boards, made once by the old build (the random cases check
# that both builds' mkboard agree).
for size in $sizes; do
    make_board "$old" "$work/boards/bench-$size" --users $(( size / 10 )) --forums 200 \
        --members "$size" --stale 30 --inactive 10 --seed 1996 --now "$now"
done

{
    if [ -d "$fixtures" ]; then
        for f in "$fixtures"/*/; do
            f=$(basename "$f")
            echo "fixture $f packsolo"; echo "fixture $f packnet"
        done
    fi
    for size in $sizes; do echo "bench $size packsolo"; echo "bench $size packnet"; done
    for i in $(seq "$seed" $(( seed + random - 1 ))); do echo "random $i"; done
    for i in $(seq "$seed" $(( seed + damaged - 1 ))); do echo "damaged $i"; done
} > "$work/cases.txt"

total=$(wc -l < "$work/cases.txt")
self="$here/bench/compare_builds.sh"
tr '\n' '\0' < "$work/cases.txt" |
    xargs -0 -P "$jobs" -I{} env COMPARE_CASE={} "$self" --work "$work" --compare-calls "$compare_calls" --except-calls "$except_calls" "$old" "$new" \
    > "$work/differences.txt" 2>&1 || true

if [ -s "$work/differences.txt" ]; then
    cat "$work/differences.txt"
    echo "compare_builds: $total cases, $(cut -d: -f1 "$work/differences.txt" | sort -u | wc -l) with differences; work kept in $work"
    exit 1
fi
echo "compare_builds: $total cases (fixtures, boards of $sizes memberships, $random random, $damaged damaged), no difference${except_calls:+ (call counts compared but $except_calls)}"
[ "$cleanup" = 0 ] || rm -rf "$work"
