# SPDX-License-Identifier: MIT
# Shell helpers of run.sh and net_run.sh: reading the programs' and SQLite's
# figures back. Sourced, not run.

# value NAME FILE: the value of a name=value line.
value() { sed -n "s/^$1=//p" "$2" | head -n 1; }

# The clock a pack run used, read back from its time line
# ("It is now Tuesday, 12/22/126 - Time: 12:00:00", year since 1900, UTC).
now_of() {
    local line
    line=$(sed -n 's/.*It is now [A-Za-z]*, \([0-9]*\)\/\([0-9]*\)\/\([0-9]*\) - Time: \([0-9:]*\).*/\1 \2 \3 \4/p' "$1" | head -n 1)
    [[ -n $line ]] || { echo "bench: no time line in $1" >&2; exit 1; }
    set -- $line
    date -u -d "$(( $3 + 1900 ))-$1-$2 $4" +%s
}

# deleted_of OUTPUT: the count of the report line.
deleted_of() { sed -n 's/.*Number of records deleted: .\[1;31m\([0-9-]*\).*/\1/p' "$1" | tail -n 1; }

# pack_fields COST CALLS OUTPUT: the result fields of a pack program's run.
pack_fields() {
    local cost=$1 c=$2 out=$3
    echo "ms=$(value wall_ms "$cost") rss_kb=$(value maxrss_kb "$cost") deleted=$(deleted_of "$out")" \
        "reads=$(value reads "$c") writes=$(value writes "$c")" \
        "locks=$(( $(value locks "$c") + $(value unlocks "$c") )) syncs=$(value syncs "$c")" \
        "total=$(( $(value opens "$c") + $(value closes "$c") + $(value reads "$c") + $(value writes "$c") \
                 + $(value locks "$c") + $(value unlocks "$c") + $(value syncs "$c") ))" \
        "range_syncs=$(value range_syncs "$c") waits=$(value waits "$c")"
}

# sqlite_fields COST STATS LOAD: the result fields of a sqlite_pack run (its
# VFS calls, the load's count of visited memberships). SQLite makes its calls
# one after the other, so each is a wait of its own: waits = total.
sqlite_fields() {
    local cost=$1 s=$2 load=$3
    echo "ms=$(value wall_ms "$cost") rss_kb=$(value maxrss_kb "$cost")" \
        "deleted=$(value deleted "$s") visited=$(value visited "$load")" \
        "reads=$(value vfs_reads "$s") writes=$(value vfs_writes "$s")" \
        "locks=$(( $(value vfs_locks "$s") + $(value vfs_unlocks "$s") + $(value vfs_shm_locks "$s") ))" \
        "syncs=$(value vfs_syncs "$s")" \
        "total=$(( $(value vfs_opens "$s") + $(value vfs_closes "$s") + $(value vfs_reads "$s") \
                 + $(value vfs_writes "$s") + $(value vfs_syncs "$s") + $(value vfs_locks "$s") \
                 + $(value vfs_unlocks "$s") + $(value vfs_shm_locks "$s") + $(value vfs_truncates "$s") \
                 + $(value vfs_deletes "$s") + $(value vfs_accesses "$s") + $(value vfs_sizes "$s") ))" \
        "job_ms=$(value job_ms "$s") load_ms=$(value load_ms "$load") journal=$(value journal "$s")" \
        "waits=$(( $(value vfs_opens "$s") + $(value vfs_closes "$s") + $(value vfs_reads "$s") \
                 + $(value vfs_writes "$s") + $(value vfs_syncs "$s") + $(value vfs_locks "$s") \
                 + $(value vfs_unlocks "$s") + $(value vfs_shm_locks "$s") + $(value vfs_truncates "$s") \
                 + $(value vfs_deletes "$s") + $(value vfs_accesses "$s") + $(value vfs_sizes "$s") ))"
}
