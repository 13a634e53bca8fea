#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Benchmarks packsolo and packnet against SQLite doing the same job on the
# same boards: time, peak memory, system calls per membership and per deletion.
#
#   bench/run.sh BUILD_DIR            (make bench: bench/run.sh build/release)
#
# Environment:
#   BENCH_SIZES  memberships per board (default "10000 100000 1000000")
#   BENCH_WORK   work directory, on the disk to be measured (default BUILD_DIR/bench-work)
#   BENCH_SEED   mkboard seed (default 1996)
#   BENCH_REPEAT runs of each program per board, on fresh copies; medians are reported (default 3)
#   BENCH_AUDIT  1 (default): on the smallest board, both programs run once more under strace
#                for calls by file, and packnet's syncs are checked; 0 skips it
#   BENCH_NETWORK_SIZES  boards on which packnet and SQLite (rollback journal,
#                synchronous=FULL) also run on a GlusterFS volume of three mounts
#                (tests/multinode/gluster.sh; needs root and FUSE), default: the
#                smallest; "none" skips it
#   BENCH_DELAYED_SIZES  boards on which both also run on such a volume whose server sits
#                behind a link of 1 ms each way (bench/delayed_link.sh; needs vde2),
#                default: the smallest; "none" skips it
# Every run on a GlusterFS volume takes /tmp/ixcore-gluster.lock first (flock):
# one glusterd at a time on the machine.
set -euo pipefail

BUILD=$(cd "${1:-build/release}" && pwd)
SIZES=${BENCH_SIZES:-"10000 100000 1000000"}
WORK=${BENCH_WORK:-$BUILD/bench-work}
SEED=${BENCH_SEED:-1996}
AUDIT=${BENCH_AUDIT:-1}
REPEAT=${BENCH_REPEAT:-3}
HERE=$(cd "$(dirname "$0")" && pwd)
NETWORK_SIZES=${BENCH_NETWORK_SIZES:-}
DELAYED_SIZES=${BENCH_DELAYED_SIZES:-}
GLUSTER_LOCK=/tmp/ixcore-gluster.lock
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

. "$HERE/common.sh"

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
    record "$size" "$name" $(pack_fields "$dir/cost.txt" "$dir/calls.txt" "$dir/out.txt")
}

# run_sqlite SIZE NAME MODE NOW: SQLite on a fresh copy, with the pack run's
# clock. The load builds the database (untimed, synced); the run is its own
# process under bench_run, timed whole like the pack programs.
run_sqlite() {
    local size=$1 name=$2 mode=$3 now=$4 dir=$WORK/run-$1-$2
    fresh_copy "$WORK/board-$size" "$dir"
    (cd "$dir" && "$SQLITE_PACK" load --mode "$mode" --journal wal --db "$dir/bench.sqlite" \
        --stats "$dir/load.txt") || {
        echo "run.sh: sqlite_pack load --mode $mode failed on the $size board (see $dir)" >&2; exit 1; }
    sync
    (cd "$dir" && "$RUNNER" "$dir/cost.txt" "$SQLITE_PACK" run --mode "$mode" --journal wal --now "$now" \
        --db "$dir/bench.sqlite" --stats "$dir/stats.txt" "$DAYS" > "$dir/out.txt") || {
        echo "run.sh: sqlite_pack run --mode $mode failed on the $size board (see $dir)" >&2; exit 1; }
    record "$size" "$name" $(sqlite_fields "$dir/cost.txt" "$dir/stats.txt" "$dir/load.txt")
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

# untangle TRACE: the lines of strace -f without their thread ids, a call
# that another thread's calls interrupted joined into one line where it
# ended, so that each call reads as in a trace of one thread.
untangle() {
    awk '{
        tid = $1; sub(/^[0-9]+ +/, "")
        if (sub(/ <unfinished \.\.\.>$/, "")) { pending[tid] = $0; next }
        if (match($0, /^<\.\.\. [a-z0-9_]+ resumed>/)) { $0 = pending[tid] substr($0, RLENGTH + 1); delete pending[tid] }
        print
    }' "$1"
}

# trace_calls SIZE NAME PROGRAM VISITED: runs the program under strace on a
# fresh copy and prints its system calls per visited membership by file and
# kind. A sync is an fdatasync, fsync or sync_file_range (the disk reset
# writes all written files but one out with sync_file_range, then flushes the
# device with one fdatasync). For packnet it also checks that every sync is of
# a file written since that file's previous successful sync.
trace_calls() {
    local size=$1 name=$2 program=$3 visited=$4 dir=$WORK/trace-$1-$2
    command -v strace > /dev/null || { echo "  (strace missing: no call breakdown)"; return; }
    fresh_copy "$WORK/board-$size" "$dir"
    # -f: the syncs and kept writes issued together run on helper threads.
    if ! (cd "$dir" && strace -f -qq -o "$dir/trace.txt" -e trace=openat,close,pread64,pwrite64,pwritev,fdatasync,fsync,sync_file_range,fcntl,link,linkat,unlink,unlinkat \
            "$program" "$DAYS" > /dev/null); then
        echo "  (strace of $name failed: no call breakdown)"
        return
    fi
    awk -v name="$name" -v visited="$visited" -v size="$size" '
        function fdof(line,   a) { split(line, a, /[(),]/); return a[2] }
        function count(kind, fd,   f) { f = (fd in path) ? path[fd] : "fd" fd; n[f, kind]++; files[f] = 1; kinds[kind] = 1 }
        /^openat\(/ { if (match($0, /= [0-9]+$/)) { fd = substr($0, RSTART + 2); split($0, q, "\""); k = split(q[2], parts, "/"); path[fd] = parts[k]
                                                      # A file made (the lock file, the intent journal) is a new name in its directory.
                                                      if ($0 ~ /O_CREAT/) namesChanged = 1
                                                      # A directory whose names changed (a file made, the lock file linked into place) is written.
                                                      if ($0 ~ /O_DIRECTORY/) { directory[fd] = 1; if (namesChanged) written[fd] = 1 } } }
        /^(link|linkat|unlink|unlinkat)\(/ { if ($0 ~ /= 0$/) namesChanged = 1 }
        /^close\(/ { delete written[fdof($0)]; delete directory[fdof($0)] }
        /^pread64\(/ { count("read", fdof($0)) }
        # packsolo writes a run of cached blocks with one pwritev.
        /^pwrite(64|v)\(/ { fd = fdof($0); count("write", fd); written[fd] = 1 }
        /^fcntl\(.*F_OFD_SETLK/ { count("lock", fdof($0)) }
        # A failed sync (a refused sync_file_range falls back to fdatasync)
        # leaves the file still to be synced.
        # A sync_file_range without WAIT_AFTER only starts the write-out of a
        # file whose fdatasync follows: it must come after a write, and the
        # file stays to be synced.
        /^(f(data)?sync|sync_file_range)\(/ {
            fd = fdof($0); count("sync", fd); syncs++
            if ($0 ~ /^sync_file_range\(/) { count("range", fd); ranges++ }
            if (!(fd in written)) { bad++; print "  sync of " path[fd] " without a write since its last sync" }
            if ($0 ~ /^sync_file_range\(/ && $0 !~ /WAIT_AFTER/) { starts++; next }
            if ($0 ~ /= 0$/) { delete written[fd]; if (fd in directory) namesChanged = 0 }
        }
        END {
            printf "  %s on the %s board, system calls per visited membership by file (strace; lock = lock or unlock;\n", name, size
            printf "  sync = fdatasync, fsync and sync_file_range; range = the sync_file_range among them):\n"
            printf "    %-14s %8s %8s %8s %8s %8s\n", "file", "read", "write", "lock", "sync", "range"
            for (f in files) {
                if (f == "ld.so.cache" || f ~ /^lib/ || f == "localtime") continue
                printf "    %-14s %8.3f %8.3f %8.3f %8.3f %8.3f\n", f, n[f, "read"] / visited, n[f, "write"] / visited, \
                    n[f, "lock"] / visited, n[f, "sync"] / visited, n[f, "range"] / visited
            }
            if (name == "packnet")
                printf "    syncs: %d (%d of them sync_file_range, %d of those only starting a write-out), of a file not written since its last sync: %d\n", \
                    syncs, ranges + 0, starts + 0, bad + 0
            exit bad > 0
        }' < <(untangle "$dir/trace.txt") || { echo "run.sh: $name synced a file it had not written" >&2; exit 1; }
    rm -rf "$dir/DATA"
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

    # Each repetition pairs a pack run with the SQLite mode it is compared
    # with, on the clock that pack run read; the report takes medians.
    for (( rep = 1; rep <= REPEAT; rep++ )); do
        run_pack "$size" packsolo "$PACKSOLO"
        run_sqlite "$size" sqlite-off off "$(now_of "$WORK/run-$size-packsolo/out.txt")"
        same_listing "$size" packsolo sqlite-off
        run_pack "$size" packnet "$PACKNET"
        run_sqlite "$size" sqlite-full full "$(now_of "$WORK/run-$size-packnet/out.txt")"
        same_listing "$size" packnet sqlite-full
    done
    # packnet on the shared volume, and SQLite beside it there (rollback
    # journal, synchronous=FULL): same board, same clock rule, the listings
    # checked against the local run's and against each other.
    if [[ $NETWORK_SIZES != none && " ${NETWORK_SIZES:-$first_size} " == *" $size "* ]]; then
        rc=0
        flock "$GLUSTER_LOCK" "$HERE/../tests/multinode/gluster.sh" "$HERE/net_run.sh" "$size" "$WORK/board-$size" \
            "$RESULTS" "$RUNNER" "$PACKNET" "$REPEAT" "$WORK/run-$size-packnet/out.txt" "$SQLITE_PACK" || rc=$?
        [[ $rc == 0 || $rc == 77 ]] || { echo "run.sh: packnet on the volume failed" >&2; exit 1; }
    fi
    # The same across a link of 1 ms each way: each wait a LAN's round trip.
    if [[ $DELAYED_SIZES != none && " ${DELAYED_SIZES:-$first_size} " == *" $size "* ]]; then
        rc=0
        NET_RUN_LABEL=delayed flock "$GLUSTER_LOCK" "$HERE/delayed_link.sh" 1 "$HERE/../tests/multinode/gluster.sh" \
            "$HERE/net_run.sh" "$size" "$WORK/board-$size" "$RESULTS" "$RUNNER" "$PACKNET" "$REPEAT" \
            "$WORK/run-$size-packnet/out.txt" "$SQLITE_PACK" || rc=$?
        [[ $rc == 0 || $rc == 77 ]] || { echo "run.sh: packnet on the volume behind the delayed link failed" >&2; exit 1; }
    fi
    if [[ $AUDIT == 1 && $size == "$first_size" ]]; then
        visited=$(value visited "$WORK/run-$size-sqlite-off/load.txt")
        trace_calls "$size" packsolo "$PACKSOLO" "$visited"
        trace_calls "$size" packnet "$PACKNET" "$visited"
    fi
    # Boards and copies of this size are no longer needed; the results are.
    rm -rf "$WORK"/run-"$size"-*/DATA "$WORK"/run-"$size"-*/bench.sqlite*
done

# The report: per-run figures, then the ratios the goals are stated in.
awk '
    # The median of values[key, 1..n].
    function median(values, key, n,   i, j, t, v) {
        for (i = 1; i <= n; i++) v[i] = values[key, i] + 0
        for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    function field(line, name,   i, n, kv) {
        n = split(line, kv, " ")
        for (i = 1; i <= n; i++) if (index(kv[i], name "=") == 1) return substr(kv[i], length(name) + 2)
        return ""
    }
    {
        s = field($0, "size"); p = field($0, "program"); key = s SUBSEP p
        if (!(s in seen)) { seen[s] = 1; order[++sizes] = s }
        nr[key]++; msv[key, nr[key]] = field($0, "ms"); rssv[key, nr[key]] = field($0, "rss_kb")
        del[key] = field($0, "deleted")
        rd[key] = field($0, "reads"); wr[key] = field($0, "writes"); lk[key] = field($0, "locks")
        sy[key] = field($0, "syncs"); tot[key] = field($0, "total")
        wt[key] = field($0, "waits")
        if (p == "sqlite-off") visited[s] = field($0, "visited")
    }
    END {
        for (key in nr) { ms[key] = median(msv, key, nr[key]); rss[key] = median(rssv, key, nr[key]); runs = nr[key] }
        split("packsolo sqlite-off packnet sqlite-full packnet-gluster sqlite-gluster packnet-delayed sqlite-delayed", \
              progs, " ")
        printf "\n%-8s %-15s %10s %8s %8s %7s | %-34s | %-41s\n", "size", "program", "ms", "rss_kb", "visited", "deleted", \
            "calls per visited membership", "calls and waits per deletion"
        printf "%-8s %-15s %10s %8s %8s %7s | %6s %6s %6s %6s %6s | %6s %6s %6s %6s %6s %6s\n", "", "", "", "", "", "", \
            "reads", "writes", "locks", "syncs", "all", "reads", "writes", "locks", "syncs", "all", "waits"
        for (i = 1; i <= sizes; i++) {
            s = order[i]; v = visited[s]
            for (j = 1; j <= 8; j++) {
                k = s SUBSEP progs[j]; d = del[k]
                if (!(k in nr)) continue
                printf "%-8s %-15s %10.1f %8d %8d %7d | %6.3f %6.3f %6.3f %6.3f %6.3f | %6.2f %6.2f %6.2f %6.2f %6.2f %6.2f\n", \
                    s, progs[j], ms[k], rss[k], v, d, rd[k] / v, wr[k] / v, lk[k] / v, sy[k] / v, tot[k] / v, \
                    rd[k] / d, wr[k] / d, lk[k] / d, sy[k] / d, tot[k] / d, wt[k] / d
            }
        }
        printf "\n(median of %d runs; pack programs: whole process, every call of the DOS layer; SQLite: the whole run process, its load apart, VFS calls of that process)\n", runs
        printf "\n%-8s %18s %22s %16s %16s\n", "size", "solo/sqlite-off", "net/sqlite-full per", "solo us/member", "net us/member"
        printf "%-8s %18s %22s %16s %16s\n", "", "time", "deletion", "", ""
        for (i = 1; i <= sizes; i++) {
            s = order[i]; v = visited[s]
            so = s SUBSEP "packsolo"; of = s SUBSEP "sqlite-off"; ne = s SUBSEP "packnet"; fu = s SUBSEP "sqlite-full"
            # Ratios are taken within each repetition, whose runs met the same
            # machine load, and the median of them is shown.
            for (r = 1; r <= nr[so]; r++) {
                rs[s SUBSEP "solo", r] = msv[so, r] / msv[of, r]
                rs[s SUBSEP "net", r] = msv[ne, r] / msv[fu, r]
            }
            printf "%-8s %18.3f %22.3f %16.3f %16.3f\n", s, median(rs, s SUBSEP "solo", nr[so]), \
                median(rs, s SUBSEP "net", nr[ne]), 1000 * ms[so] / v, 1000 * ms[ne] / v
        }
        for (vol = 1; vol <= 2; vol++) {
            name = vol == 1 ? "gluster" : "delayed"
            for (i = 1; i <= sizes; i++) {
                s = order[i]; g = s SUBSEP "packnet-" name; ne = s SUBSEP "packnet"; q = s SUBSEP "sqlite-" name
                if (!(g in nr)) continue
                if (!shown[vol]++) {
                    printf "\n%s:\n", vol == 1 ? "on the volume (this machine)" : "on the volume behind the link of 1 ms each way"
                    printf "%-8s %12s %12s %8s %12s %10s %10s %10s %10s %10s\n", "size", "packnet ms", "on the", \
                        "ratio", "SQLite", "packnet", "packnet", "SQLite", "SQLite", "net/SQLite"
                    printf "%-8s %12s %12s %8s %12s %10s %10s %10s %10s %10s\n", "", "/del local", "volume", \
                        "", "ms/del", "calls/del", "waits/del", "calls/del", "waits/del", "time"
                }
                # The volume ratio too is taken within each repetition.
                delete rq
                for (r = 1; r <= nr[g] && (q in nr); r++) rq[s, r] = msv[g, r] / msv[q, r]
                printf "%-8s %12.3f %12.3f %8.2f %12s %10.2f %10.2f %10s %10s %10s\n", s, ms[ne] / del[ne], \
                    ms[g] / del[g], (ms[g] / del[g]) / (ms[ne] / del[ne]), \
                    (q in nr) ? sprintf("%.3f", ms[q] / del[q]) : "-", tot[g] / del[g], wt[g] / del[g], \
                    (q in nr) ? sprintf("%.2f", tot[q] / del[q]) : "-", (q in nr) ? sprintf("%.2f", wt[q] / del[q]) : "-", \
                    (q in nr) ? sprintf("%.3f", median(rq, s, nr[g])) : "-"
            }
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
