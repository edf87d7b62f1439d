#!/bin/sh
# Runs a cross-compiled 32-bit Windows program under 32-bit wine for CTest,
# with the 64-bit runner's tries again where wine fails a start.
CHRONFOLD_WINE_LOADER=/usr/lib/wine/wine exec "$(dirname "$0")/wine64-test-runner.sh" "$@"
