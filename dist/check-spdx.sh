#!/bin/sh
# Lists the source files of the tree (by git, or by find outside a clone)
# whose first lines carry no `SPDX-License-Identifier: MIT`; exit 1 when any.
set -u
cd "$(dirname "$0")/.." || exit 2

sources() {
    if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
        git ls-files -- '*.cpp' '*.h' '*.sh' '*CMakeLists.txt' Makefile .ci/run 'dist/man/*.1' debian/rules 'debian/tests/*'
    else
        find . -path ./build -prune -o -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.sh' \
            -o -name '*.1' -o -name CMakeLists.txt -o -name Makefile \) -print | sed 's|^\./||'
    fi
}

lacking=0
for file in $(sources); do
    case "$file" in debian/tests/control) continue ;; esac
    # The line goes at the top, after a #! line where there is one.
    if ! head -n 3 "$file" | grep -q 'SPDX-License-Identifier: MIT'; then
        echo "$file"
        lacking=$((lacking + 1))
    fi
done
[ "$lacking" -eq 0 ] || { echo "check-spdx: $lacking file(s) without SPDX-License-Identifier: MIT" >&2; exit 1; }
