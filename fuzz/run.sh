#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer harnesses and runs them on the corpus in fuzz/corpus.
#
#   fuzz/run.sh short   about 60 s in all (15 s per harness, one after the other);
#                       part of `make check`; exits 1 on the first finding
#   fuzz/run.sh long    30 min per harness (IXFUZZ_SECONDS), all at once; each goes on
#                       after a finding; exits 1 when any finding was written
#   fuzz/run.sh merge   minimises fuzz/corpus/* with -merge=1 over the inputs of at most
#                       IXFUZZ_MERGE_BYTES (8192) the last long run grew (the repository's
#                       corpus is changed only here)
#
# Environment: IXFUZZ_BUILD (build directory, default build/fuzz), JOBS (build jobs), IXFUZZ_SECONDS
# (seconds per harness), IXFUZZ_JOBS (processes per harness in a long run, default 1),
# IXFUZZ_OUT (where a long run keeps its corpus, findings and logs, default
# $IXFUZZ_BUILD/long).
set -euo pipefail

mode=${1:-}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${IXFUZZ_BUILD:-$root/build/fuzz}
out=${IXFUZZ_OUT:-$build/long}
harnesses=(fuzz_read fuzz_pack_net fuzz_pack_solo fuzz_check)

# Both pack builds grow one corpus: the inputs are the same kind.
corpus_of() {
    case $1 in
    fuzz_pack_net | fuzz_pack_solo) echo fuzz_pack ;;
    *) echo "$1" ;;
    esac
}

case $mode in
short | long | merge) ;;
*)
    sed -n '2,/^set -e/p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac

if ! command -v clang++ >/dev/null; then
    echo "fuzz/run.sh: clang++ is needed for libFuzzer" >&2
    exit 2
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DIXCORE_FUZZ=ON -DIXCORE_TESTS=OFF -DIXCORE_WERROR=ON >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc 2>/dev/null || echo 2)}" --target "${harnesses[@]}" >/dev/null

# The harnesses write each board into a directory of their own; tmpfs when there is one.
work=$(mktemp -d "${IXFUZZ_TMP:-$( [ -w /dev/shm ] && echo /dev/shm || echo /tmp)}/ixfuzz-run-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Every input takes milliseconds: 8 s means a hang or a lock waited for.
common=(-max_len=65536 -timeout=8 -rss_limit_mb=2048 -dict="$root/fuzz/ixcore.dict")

if [ "$mode" = short ]; then
    seconds=${IXFUZZ_SECONDS:-15}
    status=0
    for h in "${harnesses[@]}"; do
        c=$(corpus_of "$h")
        mkdir -p "$work/$h/new" "$work/$h/findings"
        # New units go to the scratch directory: make check leaves the repository alone.
        if ! "$build/fuzz/$h" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
            -artifact_prefix="$work/$h/findings/" "$work/$h/new" "$root/fuzz/corpus/$c" \
            >"$work/$h/log" 2>&1; then
            mkdir -p "$build/findings/$h"
            cp "$work/$h/findings/"* "$build/findings/$h/" 2>/dev/null || true
            echo "fuzz/run.sh: $h found something; the input is in $build/findings/$h/:" >&2
            grep -E '==ixfuzz==|ERROR|SUMMARY' "$work/$h/log" | head -20 >&2
            status=1
            break
        fi
        echo "$h: $(grep -E '^stat::number_of_executed_units' "$work/$h/log" | awk '{print $2}') inputs in ${seconds} s, no finding"
    done
    exit $status
fi

if [ "$mode" = long ]; then
    seconds=${IXFUZZ_SECONDS:-1800}
    jobs=${IXFUZZ_JOBS:-1}
    pids=()
    for h in "${harnesses[@]}"; do
        c=$(corpus_of "$h")
        mkdir -p "$out/$h/corpus" "$out/$h/findings"
        # Fork mode keeps a harness going after a finding; every finding is kept.
        "$build/fuzz/$h" "${common[@]}" -max_total_time="$seconds" -fork="$jobs" -ignore_crashes=1 \
            -ignore_timeouts=1 -ignore_ooms=1 -print_final_stats=1 -artifact_prefix="$out/$h/findings/" \
            "$out/$h/corpus" "$root/fuzz/corpus/$c" >"$out/$h/log" 2>&1 &
        pids+=($!)
        echo "$h: pid $!, log $out/$h/log"
    done
    for p in "${pids[@]}"; do wait "$p" || true; done
    status=0
    for h in "${harnesses[@]}"; do
        # Timeouts are findings (an input over 8 s: a board is read in
        # milliseconds, and a refused lock is waited for 10 s, which in one
        # process means the library waits for its own lock); slow units are
        # kept beside them but left to the reader.
        n=$(find "$out/$h/findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
            -o -name 'oom-*' \) | wc -l)
        slow=$(find "$out/$h/findings" -type f -name 'slow-unit-*' | wc -l)
        echo "$h: $n finding(s), $slow slow input(s) in $out/$h/findings"
        [ "$n" -eq 0 ] || status=1
    done
    exit $status
fi

# merge: the repository's corpus, minimised over what the long run added. Only
# grown inputs up to IXFUZZ_MERGE_BYTES (default 8192) are offered, which keeps
# the corpus in the repository small; the merge prefers the smaller of inputs
# that reach the same features.
limit=${IXFUZZ_MERGE_BYTES:-8192}
for h in "${harnesses[@]}"; do
    c=$(corpus_of "$h")
    [ -d "$out/$h/corpus" ] || continue
    fresh="$work/merge-$c"
    small="$work/small-$h"
    mkdir -p "$fresh" "$small"
    find "$out/$h/corpus" -type f -size -"$((limit + 1))"c -exec cp {} "$small/" \;
    "$build/fuzz/$h" "${common[@]}" -merge=1 "$fresh" "$root/fuzz/corpus/$c" "$small" \
        >"$work/merge-$h.log" 2>&1
    rm -rf "$root/fuzz/corpus/$c"
    mkdir -p "$root/fuzz/corpus/$c"
    cp "$fresh"/* "$root/fuzz/corpus/$c/"
    echo "$c: $(ls "$root/fuzz/corpus/$c" | wc -l) inputs, $(du -sh "$root/fuzz/corpus/$c" | cut -f1)"
done
