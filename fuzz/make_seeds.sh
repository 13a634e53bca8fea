#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes the seed inputs the corpus started from: boards built by mkboard, the
# small fixture board, and copies of both after a pack run of each program.
#
#   fuzz/make_seeds.sh PRODUCT_BUILD FUZZ_BUILD OUT
#
# PRODUCT_BUILD holds packnet, packsolo and tools/mkboard (a normal build);
# FUZZ_BUILD holds fuzz/fuzz_seed. The inputs are written into OUT.
set -euo pipefail
[ $# -eq 3 ] || { sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
product=$(cd "$1" && pwd)
seed=$(cd "$2" && pwd)/fuzz/fuzz_seed
out=$(mkdir -p "$3" && cd "$3" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"

now=1797940800   # the fixtures' clock: 2026-12-22 12:00:00 UTC
mk="$product/tools/mkboard"
"$mk" --users 6 --members 12 --forums 3 --seed 1 --now $now b1 >/dev/null
"$mk" --users 3 --members 0 --forums 1 --seed 4 --now $now b4 >/dev/null
# Over a hundred memberships: usernum_idx and forum_idx get interior nodes.
"$mk" --users 8 --members 300 --forums 40 --seed 5 --stale 50 --now $now b5 >/dev/null
cp -r "$root/tests/fixtures/board-small" small

pack() {   # board program
    cp -r "$1" "$1-$2"
    if command -v faketime >/dev/null; then
        (cd "$1-$2" && TZ=UTC faketime -f '2026-12-22 12:00:00' "$product/$2" 30 >/dev/null)
    else
        (cd "$1-$2" && TZ=UTC "$product/$2" 30 >/dev/null)
    fi
}
for b in b5 small; do
    pack $b packnet
    pack $b packsolo
done

for b in b1 b4 b5 small b5-packnet b5-packsolo small-packnet small-packsolo; do
    "$seed" pack "$out/$b" "$b/DATA"
done
"$seed" pack "$out/small-member-only" small/DATA --drop USERS.DAT --drop USERS.IDX
"$seed" pack "$out/small-users-only" small/DATA --drop MEMBER.DAT --drop MEMBER.IDX
# params: 30 days and "delete every visited membership"; and search keys.
"$seed" pack "$out/b5-deleteall" b5/DATA --params 1e01
"$seed" pack "$out/small-deleteall" small/DATA --params 1e01
"$seed" pack "$out/small-keys" small/DATA --params 0001000000010041424320202020
ls -l "$out"
