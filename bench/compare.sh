#!/usr/bin/env bash
# Compares chronfold with a plain copy of the same folder file.
#
#   bench/compare.sh [build-dir]       (default: build/release)
#
# Makes seeded folders of 100,000 and 1,000,000 messages in a RAM-backed
# directory, then runs chronfold and cp alternately, each on a fresh copy of
# the folder, 5 times each after a warm-up, and reports the median wall times, their ratio,
# chronfold's peak resident memory and how the time grows with the folder.
# Set MESSAGES="n1 n2" to choose other sizes and RUNS to run more often.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
chronfold=$build/driver/chronfold
make_folder=$build/tools/make_folder
for program in "$chronfold" "$make_folder"; do
    [ -x "$program" ] || { echo "compare.sh: $program is missing; build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "compare.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

base=/dev/shm
[ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/chronfold-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-5}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Wall seconds and peak KiB of one command, as "seconds kib". The wall time is
# taken in nanoseconds here; /usr/bin/time gives only hundredths.
measure() {
    local start end
    start=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null
    end=$(date +%s%N)
    echo "$(awk -v ns=$((end - start)) 'BEGIN { printf "%.4f", ns / 1e9 }') $(cat "$work/time")"
}

echo "cores: $(nproc), directory: $base"
declare -A chronfold_median
for messages in ${MESSAGES:-100000 1000000}; do
    folder=$work/source-$messages.folder
    "$make_folder" --seed 1 --messages "$messages" "$folder"
    bytes=$(stat -c %s "$folder")
    : >"$work/cf" && : >"$work/cp" && : >"$work/mem"
    for run in $(seq 0 "$runs"); do
        cp "$folder" "$work/run.folder"
        read -r seconds kib < <(measure "$chronfold" "$work/run.folder")
        rm -f "$work/run.folder" "$work/run.folder.old"
        # The same start as chronfold's: a fresh copy of the folder to read
        # from, and the same files freed before it.
        cp "$folder" "$work/source.folder"
        read -r copy_seconds _ < <(measure cp "$work/source.folder" "$work/copy.folder")
        rm -f "$work/copy.folder" "$work/source.folder"
        [ -n "${VERBOSE:-}" ] && echo "  run $run: chronfold $seconds s, cp $copy_seconds s"
        [ "$run" -eq 0 ] && continue  # the warm-up
        echo "$seconds" >>"$work/cf"
        echo "$copy_seconds" >>"$work/cp"
        echo "$kib" >>"$work/mem"
    done
    cf=$(median <"$work/cf")
    cpm=$(median <"$work/cp")
    kib=$(sort -g "$work/mem" | tail -n 1)
    chronfold_median[$messages]=$cf
    awk -v n="$messages" -v b="$bytes" -v cf="$cf" -v cp="$cpm" -v kib="$kib" 'BEGIN {
        mib = b / 1048576
        printf "%9d messages, %7.1f MiB: chronfold %.3f s, cp %.3f s, ratio %.2f; ", n, mib, cf, cp, (cp > 0 ? cf / cp : 0)
        printf "peak memory %.1f MiB = %.3f x folder (limit 1.1 x folder + 16 MiB = %.1f MiB)\n", kib / 1024, kib * 1024 / b, 1.1 * mib + 16
    }'
    rm -f "$folder"
done
sizes=(${MESSAGES:-100000 1000000})
if [ "${#sizes[@]}" -ge 2 ]; then
    small=${sizes[0]} large=${sizes[-1]}
    awk -v s="$small" -v l="$large" -v ts="${chronfold_median[$small]}" -v tl="${chronfold_median[$large]}" 'BEGIN {
        printf "growth: %d times the messages take %.2f times the time\n", l / s, (ts > 0 ? tl / ts : 0)
    }'
fi
