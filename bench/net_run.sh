#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# packnet, and SQLite doing the same job, on a board on the shared volume, run
# by bench/run.sh under tests/multinode/gluster.sh: the board (and SQLite's
# database) is published through the first mount and both run through the
# second, packnet's calls counted by the DOS layer, SQLite's by its VFS.
#
#   net_run.sh SIZE BOARD RESULTS RUNNER PACKNET REPEAT LOCAL_OUT [SQLITE_PACK]
#
# SQLite runs in the mode that is safe across machines: rollback journal,
# synchronous=FULL, one transaction per deletion (WAL needs shared memory
# that one machine's processes share, so it is no peer on a network share).
# NET_RUN_LABEL names the volume in the results (packnet-LABEL,
# sqlite-LABEL): "gluster" (the default) for the volume on this machine,
# "delayed" for the one behind bench/delayed_link.sh.
set -euo pipefail
size=$1 board=$2 results=$3 runner=$4 packnet=$5 repeat=$6 local_out=$7 sqlite=${8:-}
label=${NET_RUN_LABEL:-gluster}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
IFS=: read -r -a mounts <<< "$IXCORE_MULTINODE_MOUNTS"
export TZ=UTC

# publish DIR: the board, every file synced through the first mount, so the
# server has the whole board.
publish() {
    (cd "$board" && find . -type d) | while read -r d; do mkdir -p "${mounts[0]}/$1/$d"; done
    (cd "$board" && find . -type f) | while read -r f; do
        dd if="$board/$f" of="${mounts[0]}/$1/$f" bs=1M conv=fsync status=none
    done
}

for (( rep = 1; rep <= repeat; rep++ )); do
    name=net-$size-$rep
    publish "$name"
    out=$(mktemp -d)
    (cd "${mounts[1]}/$name" && IXCORE_SYSCALL_REPORT=$out/calls.txt "$runner" "$out/cost.txt" "$packnet" 30 \
        > "$out/out.txt") || { echo "net_run.sh: packnet failed on the volume" >&2; cat "$out/out.txt" >&2; exit 1; }
    # Without SQLite beside it, the run is checked against the local one: the
    # same memberships in the same order (the clock moves on between the two,
    # so a membership at the cut-off may cross it; with SQLite the check is
    # SQLite's output at packnet's own clock, below).
    if [[ -z $sqlite ]] && ! cmp -s <(grep 'User Name' "$out/out.txt") <(grep 'User Name' "$local_out"); then
        echo "net_run.sh: packnet on the volume listed other deletions than on the local disk" >&2
        exit 1
    fi
    echo "size=$size program=packnet-$label $(pack_fields "$out/cost.txt" "$out/calls.txt" "$out/out.txt")" >> "$results"
    echo "  packnet on the volume ($label), run $rep: $(value wall_ms "$out/cost.txt") ms, $(deleted_of "$out/out.txt") deleted"
    rm -rf "${mounts[0]:?}/$name"

    if [[ -n $sqlite ]]; then
        # Loaded from the local board into a database written (and synced)
        # through the first mount; run through the second with packnet's clock.
        sq=sqlite-$size-$rep
        mkdir -p "${mounts[0]}/$sq"
        (cd "$board" && "$sqlite" load --mode full --journal delete --db "${mounts[0]}/$sq/bench.sqlite" \
            --stats "$out/load.txt") || { echo "net_run.sh: sqlite_pack load failed on the volume" >&2; exit 1; }
        (cd "${mounts[1]}/$sq" && "$runner" "$out/sqcost.txt" "$sqlite" run --mode full --journal delete \
            --now "$(now_of "$out/out.txt")" --db "${mounts[1]}/$sq/bench.sqlite" --stats "$out/sqstats.txt" 30 \
            > "$out/sqout.txt") || { echo "net_run.sh: sqlite_pack run failed on the volume" >&2; exit 1; }
        if ! cmp -s "$out/out.txt" "$out/sqout.txt"; then
            echo "net_run.sh: SQLite on the volume printed another listing than packnet there" >&2
            diff "$out/out.txt" "$out/sqout.txt" | head -n 10 >&2
            exit 1
        fi
        echo "size=$size program=sqlite-$label $(sqlite_fields "$out/sqcost.txt" "$out/sqstats.txt" "$out/load.txt")" \
            >> "$results"
        echo "  SQLite on the volume ($label), run $rep: $(value wall_ms "$out/sqcost.txt") ms, $(value deleted "$out/sqstats.txt") deleted"
        rm -rf "${mounts[0]:?}/$sq"
    fi
    rm -rf "$out"
done
