#!/usr/bin/env bash
# Runs two builds of chronfold alternately, run for run on the same folder,
# in the conditions where a change of the code may show, and prints each
# build's times and medians:
#
#   bench/ab.sh <build-a> <build-b>
#
#   tmpfs-2    /dev/shm, 1 GB shuffled folder, taskset -c 0,1
#   tmpfs-1    the same on one core
#   disk-2     the machine's disk (BENCH_DISK), 330 MB, page cache warm, two
#              cores, with the sync after the run
#   memory-3   the machine's disk, cold cache, a memory cgroup of 256 MiB
#              (BENCH_MEMORY MiB), a folder three times that, sorted and
#              shuffled, two cores (needs root)
#   memory-10  the same ten times larger than memory
#
# Where the machine's speed moves from hour to hour, as it does on a shared
# host, a row of compare.sh can move more than a change does; two builds
# taken turn about in the same minutes can be told apart. Each round runs
# the builds in turn, the first one first in odd rounds and second in even
# ones. ROWS chooses rows, ROUNDS the rounds (default 7; 3 for memory-10),
# ORDERS the folders of the memory rows (default "sorted shuffled"), and
# BETWEEN=cp puts a copy of the folder between the runs, as compare.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
[ $# -eq 2 ] || { echo "usage: bench/ab.sh <build-a> <build-b>" >&2; exit 1; }
a=$(realpath "$1/driver/chronfold")
b=$(realpath "$2/driver/chronfold")
make_folder=$(realpath "$1/tools/make_folder")
for program in "$a" "$b" "$make_folder"; do
    [ -x "$program" ] || { echo "ab.sh: $program is missing; build first" >&2; exit 1; }
done
bench_places chronfold-ab
cgroup=""
cleanup() {
    [ -n "$cgroup" ] && rmdir "$cgroup" 2>/dev/null
    rm -rf "$work" "$disk"
}
trap cleanup EXIT
rows=${ROWS:-tmpfs-2 tmpfs-1 disk-2 memory-3 memory-10}
memory_mib=${BENCH_MEMORY:-256}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
milliseconds() {
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}

# turns <label> <rounds> <folder> <prepare> <prefix...>: each round copies
# <folder> to run.folder beside it, runs <prepare> (cold, sync or nothing),
# then each build behind <prefix>.
turns() {
    local label=$1 rounds=$2 folder=$3 prepare=$4
    shift 4
    local dir times_a="" times_b="" r t order
    dir=$(dirname "$folder")
    for r in $(seq "$rounds"); do
        order="a b"
        [ $((r % 2)) -eq 0 ] && order="b a"
        for which in $order; do
            rm -f "$dir/run.folder" "$dir/run.folder.old"
            cp "$folder" "$dir/run.folder"
            sync
            [ "$prepare" = cold ] && echo 3 >/proc/sys/vm/drop_caches
            program=$a
            [ "$which" = b ] && program=$b
            if [ "$prepare" = sync ]; then
                t=$(milliseconds sh -c '"$@" && sync' _ "$@" "$program" "$dir/run.folder")
            else
                t=$(milliseconds "$@" "$program" "$dir/run.folder")
            fi
            if [ "$which" = a ]; then times_a="$times_a $t"; else times_b="$times_b $t"; fi
            if [ "${BETWEEN:-}" = cp ]; then
                # A copy of the folder between the runs, as compare.sh makes.
                rm -f "$dir/run.folder" "$dir/run.folder.old"
                cp "$folder" "$dir/source.folder"
                "$@" cp "$dir/source.folder" "$dir/copy.folder"
                rm -f "$dir/source.folder" "$dir/copy.folder"
            fi
        done
    done
    rm -f "$dir/run.folder" "$dir/run.folder.old"
    local ma mb
    ma=$(echo "$times_a" | tr ' ' '\n' | grep . | median)
    mb=$(echo "$times_b" | tr ' ' '\n' | grep . | median)
    echo "| $label | $ma ms ($times_a ) | $mb ms ($times_b ) | $(awk -v a="$ma" -v b="$mb" 'BEGIN { printf "%.2f", b / a }') |"
}

echo "a: $1, b: $2, cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%F)"
echo
echo "| condition | a, median (runs) | b, median (runs) | b / a |"
echo "|---|---|---|---|"
rounds=${ROUNDS:-7}
for row in $rows; do
    case $row in
        tmpfs-2 | tmpfs-1)
            [ -f "$work/1g.folder" ] || "$make_folder" --seed 1 --messages 1000000 "$work/1g.folder"
            cores=0,1
            [ "$row" = tmpfs-1 ] && cores=0
            turns "tmpfs, 1 GB shuffled, taskset -c $cores" "$rounds" "$work/1g.folder" none taskset -c "$cores"
            ;;
        disk-2)
            "$make_folder" --seed 3 --messages 300000 "$disk/warm.folder"
            turns "disk, 330 MB, page cache warm, 2 cores, with sync" "$rounds" "$disk/warm.folder" sync \
                taskset -c 0,1
            rm -f "$disk/warm.folder"
            ;;
        memory-3 | memory-10)
            if [ -z "$cgroup" ] && ! memory_cgroup "$memory_mib" "chronfold-ab-$$" "$work"; then
                echo "| $row | skipped: no memory cgroup controller is mounted (or not root) | | |"
                continue
            fi
            times=${row#memory-}
            "$make_folder" --seed 3 --messages $((memory_mib * times * 1000)) "$disk/shuffled.folder"
            cp "$disk/shuffled.folder" "$disk/sorted.folder"
            "$a" "$disk/sorted.folder" >/dev/null && rm "$disk/sorted.folder.old"
            memory_rounds=$rounds
            [ "$times" = 10 ] && memory_rounds=${ROUNDS:-3}
            for order in ${ORDERS:-sorted shuffled}; do
                turns "disk, cold cache, cgroup $memory_mib MiB, $times x, $order" "$memory_rounds" \
                    "$disk/$order.folder" cold "$work/in-cgroup"
            done
            rm -f "$disk/sorted.folder" "$disk/shuffled.folder"
            ;;
        *)
            echo "ab.sh: no row $row" >&2
            exit 1
            ;;
    esac
done
