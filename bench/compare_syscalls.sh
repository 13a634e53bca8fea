#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs two builds' pack programs on the same fixture boards under strace and
# compares the system calls they make: the proof, below the DOS layer's own
# counters, that a refactor left every call as it was.
set -euo pipefail

usage() {
    cat <<'EOF'
usage: bench/compare_syscalls.sh [--days N] OLD_BUILD NEW_BUILD [FIXTURE ...]
Runs packnet and packsolo of both builds, each on its own copy of every
fixture (default: every board in tests/fixtures), at the same frozen clock and
from the same path, under strace -f. Compares the output, the main thread's
calls in order (the syncs a disk reset issues together left out, since which
thread makes which is not fixed), and every thread's calls together as a
multiset. Addresses, buffers, paths and file-system figures are masked; file
descriptors, offsets, lengths, flags and results are compared.
      --days N    the day count of the runs (default 30)
  -h, --help      this text
Exit code: 0 no difference, 1 differences (listed), 2 usage error.
EOF
}

days=30
while [ $# -gt 0 ]; do
    case "$1" in
        --days) days="$2"; shift 2 ;;
        -h|--help) usage; exit 0 ;;
        -*) echo "compare_syscalls: unknown option $1" >&2; usage >&2; exit 2 ;;
        *) break ;;
    esac
done
[ $# -ge 2 ] || { usage >&2; exit 2; }
old=$(cd "$1" && pwd); new=$(cd "$2" && pwd); shift 2
here=$(cd "$(dirname "$0")/.." && pwd)
fixtures=("$@")
if [ ${#fixtures[@]} -eq 0 ]; then
    for f in "$here"/tests/fixtures/*/; do
        if [ -f "$f/VELMOR.CNF" ]; then fixtures+=("$(basename "$f")"); fi
    done
fi
for tool in strace faketime; do
    command -v "$tool" >/dev/null || { echo "compare_syscalls: $tool is not installed" >&2; exit 2; }
done
for b in "$old" "$new"; do
    [ -x "$b/packnet" ] && [ -x "$b/packsolo" ] || { echo "compare_syscalls: no pack programs in $b" >&2; exit 2; }
done

work=$(mktemp -d /tmp/compare-syscalls.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Calls of the run-time and the threads' own housekeeping, which say nothing
# of what the program asks of the files.
skip='!rt_sigprocmask,rt_sigaction,futex,mmap,munmap,mprotect,brk,madvise,rseq,set_robust_list,clone3,exit,getrandom,readlink,set_tid_address'

mask() {
    sed -E 's/ +/ /g; s/0x[0-9a-f]+/ADDR/g; s/"([^"\\]|\\.)*"(\.\.\.)?/STR/g; s/\{f_type=([A-Z0-9_]+),[^}]*\}[^}]*\}/{\1}/; s/\{st_mode=([^,]*),[^}]*\}/{\1}/' "$@" |
        { grep -v 'execve\|exited with' || true; }
}

# trace BUILD FIXTURE PROGRAM OUT: the run's output and its calls in OUT.*
# One trace file for every thread (a thread's number may come again within a
# run, which would cut a file of its own short); a call another thread's line
# cut in two is joined again.
trace() {
    local board="$work/board"
    rm -rf "$board"; mkdir -p "$board"
    cp -r "$here/tests/fixtures/$2/." "$board/"
    (cd "$board" && faketime -f '2026-06-01 00:00:00' strace -f -qq -e trace="$skip" -o "$4.raw" "$1/$3" "$days" \
        > "$4.out" 2>&1 || echo "exit $?" >> "$4.out")
    awk '
        NR == 1 { main = $1 }
        / <unfinished \.\.\.>$/ { pid = $1; sub(/ <unfinished \.\.\.>$/, ""); pending[pid] = $0; next }
        /<\.\.\. [a-z0-9_]+ resumed>/ {
            pid = $1; line = $0; sub(/^[0-9]+ +<\.\.\. [a-z0-9_]+ resumed>/, "", line)
            $0 = pending[pid] line; delete pending[pid]
        }
        { thread = ($1 == main) ? "main" : "other"; sub(/^[0-9]+ +/, ""); print thread "\t" $0 }
    ' "$4.raw" > "$4.joined"
    grep '^main' "$4.joined" | cut -f 2- | mask | { grep -v sync || true; } > "$4.main"
    cut -f 2- "$4.joined" | mask | sort > "$4.all"
    rm -rf "$board" "$4.raw" "$4.joined"
}

status=0
for fixture in "${fixtures[@]}"; do
    for program in packnet packsolo; do
        trace "$old" "$fixture" "$program" "$work/old"
        trace "$new" "$fixture" "$program" "$work/new"
        same=1
        for part in out main all; do
            if ! cmp -s "$work/old.$part" "$work/new.$part"; then
                same=0
                echo "$fixture $program: $part differs:"
                diff "$work/old.$part" "$work/new.$part" | head -n 10 | sed 's/^/  /'
            fi
        done
        if [ $same -eq 1 ]; then
            echo "$fixture $program: same ($(wc -l < "$work/new.all") calls)"
        else
            status=1
        fi
    done
done
exit $status
