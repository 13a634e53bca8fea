#!/usr/bin/env bash
# Benchmarks packsolo and packnet against SQLite doing the same job on the
# same boards: time, peak memory, system calls per membership and per deletion.
#
#   bench/run.sh BUILD_DIR            (make bench: bench/run.sh build/release)
#
# Environment:
#   BENCH_SIZES  memberships per board (default "10000 100000 1000000")
#   BENCH_WORK   work directory, on the disk to be measured (default BUILD_DIR/bench-work)
#   BENCH_SEED   mkboard seed (default 1996)
#   BENCH_AUDIT  1 (default) traces packnet's syncs on the smallest board; 0 skips it
set -euo pipefail

BUILD=$(cd "${1:-build/release}" && pwd)
SIZES=${BENCH_SIZES:-"10000 100000 1000000"}
WORK=${BENCH_WORK:-$BUILD/bench-work}
SEED=${BENCH_SEED:-1996}
AUDIT=${BENCH_AUDIT:-1}
DAYS=30
export TZ=UTC

PACKSOLO=$BUILD/packsolo
PACKNET=$BUILD/packnet
MKBOARD=$BUILD/tools/mkboard
SQLITE_PACK=$BUILD/bench/sqlite_pack
RUNNER=$BUILD/bench/bench_run
for tool in "$PACKSOLO" "$PACKNET" "$MKBOARD" "$SQLITE_PACK" "$RUNNER"; do
    [[ -x $tool ]] || { echo "run.sh: $tool is missing (build it first; sqlite_pack needs libsqlite3-dev)" >&2; exit 1; }
done
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
RESULTS=$WORK/results.txt
: > "$RESULTS"

# value NAME FILE: the value of a name=value line.
value() { sed -n "s/^$1=//p" "$2" | head -n 1; }

# The clock a pack run used, read back from its time line
# ("It is now Tuesday, 12/22/126 - Time: 12:00:00", year since 1900, UTC).
now_of() {
    local line
    line=$(sed -n 's/.*It is now [A-Za-z]*, \([0-9]*\)\/\([0-9]*\)\/\([0-9]*\) - Time: \([0-9:]*\).*/\1 \2 \3 \4/p' "$1" | head -n 1)
    [[ -n $line ]] || { echo "run.sh: no time line in $1" >&2; exit 1; }
    set -- $line
    date -u -d "$(( $3 + 1900 ))-$1-$2 $4" +%s
}

# deleted_of OUTPUT: the count of the report line.
deleted_of() { sed -n 's/.*Number of records deleted: .\[1;31m\([0-9-]*\).*/\1/p' "$1" | tail -n 1; }

# fresh_copy BOARD DIR: a copy of the board that has reached the disk, so
# that no run pays for writing back the copy.
fresh_copy() {
    rm -rf "$2"
    cp -a "$1" "$2"
    sync
}

# record SIZE PROGRAM key=value...: one line of the results file.
record() { echo "size=$1 program=$2 ${*:3}" >> "$RESULTS"; }

# run_pack SIZE NAME PROGRAM: runs packsolo or packnet on a fresh copy.
run_pack() {
    local size=$1 name=$2 program=$3 dir=$WORK/run-$1-$2
    fresh_copy "$WORK/board-$size" "$dir"
    (cd "$dir" && IXCORE_SYSCALL_REPORT=$dir/calls.txt "$RUNNER" "$dir/cost.txt" "$program" "$DAYS" > "$dir/out.txt") || {
        echo "run.sh: $name failed on the $size board (see $dir)" >&2; exit 1; }
    local c=$dir/calls.txt
    record "$size" "$name" "ms=$(value wall_ms "$dir/cost.txt")" "rss_kb=$(value maxrss_kb "$dir/cost.txt")" \
        "deleted=$(deleted_of "$dir/out.txt")" \
        "reads=$(value reads "$c")" "writes=$(value writes "$c")" \
        "locks=$(( $(value locks "$c") + $(value unlocks "$c") ))" "syncs=$(value syncs "$c")" \
        "total=$(( $(value opens "$c") + $(value closes "$c") + $(value reads "$c") + $(value writes "$c") \
                 + $(value locks "$c") + $(value unlocks "$c") + $(value syncs "$c") ))" \
        "seeks=$(value seeks "$c")"
}

# run_sqlite SIZE NAME MODE NOW: SQLite on a fresh copy, with the pack run's clock.
run_sqlite() {
    local size=$1 name=$2 mode=$3 now=$4 dir=$WORK/run-$1-$2
    fresh_copy "$WORK/board-$size" "$dir"
    (cd "$dir" && "$RUNNER" "$dir/cost.txt" "$SQLITE_PACK" --mode "$mode" --journal wal --now "$now" \
        --db "$dir/bench.sqlite" --stats "$dir/stats.txt" "$DAYS" > "$dir/out.txt") || {
        echo "run.sh: sqlite_pack --mode $mode failed on the $size board (see $dir)" >&2; exit 1; }
    local s=$dir/stats.txt
    record "$size" "$name" "ms=$(value timed_ms "$s")" "rss_kb=$(value maxrss_kb "$dir/cost.txt")" \
        "deleted=$(value deleted "$s")" "visited=$(value visited "$s")" \
        "reads=$(value vfs_reads "$s")" "writes=$(value vfs_writes "$s")" \
        "locks=$(( $(value vfs_locks "$s") + $(value vfs_unlocks "$s") + $(value vfs_shm_locks "$s") ))" \
        "syncs=$(value vfs_syncs "$s")" \
        "total=$(( $(value vfs_opens "$s") + $(value vfs_closes "$s") + $(value vfs_reads "$s") \
                 + $(value vfs_writes "$s") + $(value vfs_syncs "$s") + $(value vfs_locks "$s") \
                 + $(value vfs_unlocks "$s") + $(value vfs_shm_locks "$s") + $(value vfs_truncates "$s") \
                 + $(value vfs_deletes "$s") + $(value vfs_accesses "$s") + $(value vfs_sizes "$s") ))" \
        "process_ms=$(value wall_ms "$dir/cost.txt")" "journal=$(value journal "$s")"
}

# same_listing SIZE A B: the two runs printed the same bytes (time line,
# listing lines in order, report line).
same_listing() {
    local a=$WORK/run-$1-$2/out.txt b=$WORK/run-$1-$3/out.txt
    if cmp -s "$a" "$b"; then
        echo "  listing of $2 = listing of $3 ($(grep -c 'User Name' "$a") lines)"
    else
        echo "run.sh: the listings of $2 and $3 differ on the $1 board:" >&2
        diff "$a" "$b" | head -n 10 >&2
        exit 1
    fi
}

# audit_syncs DIR: traces packnet and checks that every fdatasync is of a
# file that was written since that file's previous sync, and lists which.
audit_syncs() {
    local size=$1 dir=$WORK/audit-$1
    command -v strace > /dev/null || { echo "  (strace missing: sync audit skipped)"; return; }
    fresh_copy "$WORK/board-$size" "$dir"
    (cd "$dir" && strace -qq -o "$dir/trace.txt" -e trace=openat,close,pwrite64,fdatasync,fsync "$PACKNET" "$DAYS" > /dev/null)
    awk '
        /^openat\(/ { if (match($0, /= [0-9]+$/)) { fd = substr($0, RSTART + 2); split($0, q, "\""); path[fd] = q[2] } }
        /^close\(/  { split($0, a, /[(),]/); delete written[a[2]] }
        /^pwrite64\(/ { split($0, a, /[(),]/); written[a[2]] = 1 }
        /^f(data)?sync\(/ {
            split($0, a, /[(),]/); fd = a[2]; syncs++
            n = split(path[fd], parts, "/"); name = parts[n]; per[name]++
            if (!(fd in written)) { bad++; print "  sync of " name " without a write since its last sync" }
            delete written[fd]
        }
        END {
            printf "  packnet sync audit (%s board): %d syncs, %d of an unwritten file; by file:", size, syncs, bad + 0
            for (f in per) printf " %s=%d", f, per[f]
            printf "\n"
            exit bad > 0
        }' size="$size" "$dir/trace.txt" || { echo "run.sh: packnet synced a file it had not written" >&2; exit 1; }
}

first_size=""
for size in $SIZES; do
    [[ -z $first_size ]] && first_size=$size
    users=$(( size / 10 > 10 ? size / 10 : 10 ))
    forums=200
    now=$(date +%s)
    echo "board of $size memberships ($users users, $forums forums), now=$now"
    rm -rf "$WORK/board-$size"
    "$MKBOARD" --users "$users" --forums "$forums" --members "$size" --stale 30 --inactive 10 --seed "$SEED" \
        --now "$now" --data-dir DATA "$WORK/board-$size" > "$WORK/mkboard-$size.log"
    sync

    run_pack "$size" packsolo "$PACKSOLO"
    run_sqlite "$size" sqlite-off off "$(now_of "$WORK/run-$size-packsolo/out.txt")"
    same_listing "$size" packsolo sqlite-off
    run_pack "$size" packnet "$PACKNET"
    run_sqlite "$size" sqlite-full full "$(now_of "$WORK/run-$size-packnet/out.txt")"
    same_listing "$size" packnet sqlite-full
    if [[ $AUDIT == 1 && $size == "$first_size" ]]; then audit_syncs "$size"; fi
    # Boards and copies of this size are no longer needed; the results are.
    rm -rf "$WORK"/run-"$size"-*/DATA "$WORK"/run-"$size"-*/bench.sqlite* "$WORK/audit-$size"
done

# The report: per-run figures, then the ratios the goals are stated in.
awk '
    function field(line, name,   i, n, kv) {
        n = split(line, kv, " ")
        for (i = 1; i <= n; i++) if (index(kv[i], name "=") == 1) return substr(kv[i], length(name) + 2)
        return ""
    }
    {
        s = field($0, "size"); p = field($0, "program"); key = s SUBSEP p
        if (!(s in seen)) { seen[s] = 1; order[++sizes] = s }
        ms[key] = field($0, "ms"); rss[key] = field($0, "rss_kb"); del[key] = field($0, "deleted")
        rd[key] = field($0, "reads"); wr[key] = field($0, "writes"); lk[key] = field($0, "locks")
        sy[key] = field($0, "syncs"); tot[key] = field($0, "total"); sk[key] = field($0, "seeks")
        if (p == "sqlite-off") visited[s] = field($0, "visited")
    }
    END {
        split("packsolo sqlite-off packnet sqlite-full", progs, " ")
        printf "\n%-8s %-11s %10s %8s %8s %7s | %-34s | %-34s\n", "size", "program", "ms", "rss_kb", "visited", "deleted", \
            "calls per visited membership", "calls per deletion"
        printf "%-8s %-11s %10s %8s %8s %7s | %6s %6s %6s %6s %6s | %6s %6s %6s %6s %6s\n", "", "", "", "", "", "", \
            "reads", "writes", "locks", "syncs", "all", "reads", "writes", "locks", "syncs", "all"
        for (i = 1; i <= sizes; i++) {
            s = order[i]; v = visited[s]
            for (j = 1; j <= 4; j++) {
                k = s SUBSEP progs[j]; d = del[k]
                printf "%-8s %-11s %10.1f %8d %8d %7d | %6.3f %6.3f %6.3f %6.3f %6.3f | %6.2f %6.2f %6.2f %6.2f %6.2f\n", \
                    s, progs[j], ms[k], rss[k], v, d, rd[k] / v, wr[k] / v, lk[k] / v, sy[k] / v, tot[k] / v, \
                    rd[k] / d, wr[k] / d, lk[k] / d, sy[k] / d, tot[k] / d
            }
        }
        printf "\n(pack programs: whole process, every call of the DOS layer but seeks; SQLite: the timed select-list-delete only, VFS calls)\n"
        printf "\n%-8s %18s %22s %16s %16s\n", "size", "solo/sqlite-off", "net/sqlite-full per", "solo us/member", "net us/member"
        printf "%-8s %18s %22s %16s %16s\n", "", "time", "deletion", "", ""
        for (i = 1; i <= sizes; i++) {
            s = order[i]; v = visited[s]
            so = s SUBSEP "packsolo"; of = s SUBSEP "sqlite-off"; ne = s SUBSEP "packnet"; fu = s SUBSEP "sqlite-full"
            printf "%-8s %18.3f %22.3f %16.3f %16.3f\n", s, ms[so] / ms[of], (ms[ne] / del[ne]) / (ms[fu] / del[fu]), \
                1000 * ms[so] / v, 1000 * ms[ne] / v
        }
        if (sizes > 1) {
            a = order[1]; b = order[sizes]
            printf "\ngrowth %s -> %s memberships:\n", a, b
            split("packsolo packnet", ours, " ")
            for (j = 1; j <= 2; j++) {
                p = ours[j]; ka = a SUBSEP p; kb = b SUBSEP p
                printf "  %-9s peak memory x%.3f (%d -> %d kB), time per membership x%.3f\n", p, \
                    rss[kb] / rss[ka], rss[ka], rss[kb], (ms[kb] / visited[b]) / (ms[ka] / visited[a])
            }
        }
    }' "$RESULTS" | tee "$WORK/report.txt"
echo
echo "raw results: $RESULTS; report: $WORK/report.txt"
