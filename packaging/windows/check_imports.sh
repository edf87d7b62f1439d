#!/bin/sh
# packaging/windows/check_imports.sh <objdump> <exe>...
#
# The Windows programs run on Windows Vista and later, as the README says:
# each says so in its header (operating system and subsystem version 6.0),
# and every function it imports is one of those in vista-imports.txt beside
# this script, each of which Windows Vista has (its documentation's
# "minimum supported client" is Vista or earlier). A function imported anew
# fails this check until its minimum version is looked up and it is added.
set -eu
objdump=$1
shift
allowed="$(dirname "$0")/vista-imports.txt"
status=0
for exe in "$@"; do
    header=$("$objdump" -p "$exe")
    for field in MajorOSystemVersion MajorSubsystemVersion; do
        echo "$header" | grep -q "^$field[[:space:]]*6$" ||
            { echo "$exe: $field is not 6 (Windows Vista)"; status=1; }
    done
    # The names of the import tables' entries: "<address> <hint> <name>" lines.
    echo "$header" | sed -n '/^The Import Tables/,/^The Export Tables\|^The Function Table\|^PE File Base Relocations/p' |
        awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3 }' | sort -u |
        while read -r name; do
            grep -qx "$name" "$allowed" || { echo "$exe imports $name, not known to be in Windows Vista"; exit 1; }
        done || status=1
done
exit $status
