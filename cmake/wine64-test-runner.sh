#!/bin/sh
# Runs a cross-compiled Windows program under wine64 for CTest. Now and then,
# under load, wine ends a program's start with a failure status before the
# program has written a byte; such a start is tried again, at most three
# times, and noted in $CHRONFOLD_WINE_LOG when that is set. A program that
# wrote anything, or succeeded, is never run again.
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
attempt=1
while :; do
    "${CHRONFOLD_WINE_LOADER:-/usr/lib/wine/wine64}" "$@" >"$out"
    status=$?
    if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -ge 3 ]; then break; fi
    if [ -n "${CHRONFOLD_WINE_LOG:-}" ]; then
        echo "status $status before any output, start $attempt of 3: $*" >>"$CHRONFOLD_WINE_LOG"
    fi
    attempt=$((attempt + 1))
done
cat "$out"
exit "$status"
