#!/usr/bin/env bash
# packnet on a board on the shared volume, run by bench/run.sh under
# tests/multinode/gluster.sh: the board is published through the first mount
# and packnet runs through the second, its calls counted by the DOS layer.
#
#   net_run.sh SIZE BOARD RESULTS RUNNER PACKNET REPEAT LOCAL_OUT
set -euo pipefail
size=$1 board=$2 results=$3 runner=$4 packnet=$5 repeat=$6 local_out=$7
IFS=: read -r -a mounts <<< "$IXCORE_MULTINODE_MOUNTS"
export TZ=UTC
value() { sed -n "s/^$1=//p" "$2" | head -n 1; }
deleted_of() { sed -n 's/.*Number of records deleted: .\[1;31m\([0-9-]*\).*/\1/p' "$1" | tail -n 1; }

for (( rep = 1; rep <= repeat; rep++ )); do
    name=net-$size-$rep
    # Every file synced through the mount, so the server has the whole board.
    (cd "$board" && find . -type d) | while read -r d; do mkdir -p "${mounts[0]}/$name/$d"; done
    (cd "$board" && find . -type f) | while read -r f; do
        dd if="$board/$f" of="${mounts[0]}/$name/$f" bs=1M conv=fsync status=none
    done
    out=$(mktemp -d)
    (cd "${mounts[1]}/$name" && IXCORE_SYSCALL_REPORT=$out/calls.txt "$runner" "$out/cost.txt" "$packnet" 30 \
        > "$out/out.txt") || { echo "net_run.sh: packnet failed on the volume" >&2; cat "$out/out.txt" >&2; exit 1; }
    # The same memberships as on the local disk, in the same order.
    if ! cmp -s <(grep 'User Name' "$out/out.txt") <(grep 'User Name' "$local_out"); then
        echo "net_run.sh: packnet on the volume listed other deletions than on the local disk" >&2
        exit 1
    fi
    c=$out/calls.txt
    echo "size=$size program=packnet-gluster ms=$(value wall_ms "$out/cost.txt") rss_kb=$(value maxrss_kb "$out/cost.txt")" \
        "deleted=$(deleted_of "$out/out.txt") reads=$(value reads "$c") writes=$(value writes "$c")" \
        "locks=$(( $(value locks "$c") + $(value unlocks "$c") )) syncs=$(value syncs "$c")" \
        "total=$(( $(value opens "$c") + $(value closes "$c") + $(value reads "$c") + $(value writes "$c") \
                 + $(value locks "$c") + $(value unlocks "$c") + $(value syncs "$c") ))" \
        "seeks=$(value seeks "$c") range_syncs=$(value range_syncs "$c")" >> "$results"
    echo "  packnet on the volume, run $rep: $(value wall_ms "$out/cost.txt") ms, $(deleted_of "$out/out.txt") deleted"
    rm -rf "$out" "${mounts[0]:?}/$name"
done
