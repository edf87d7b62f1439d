#!/usr/bin/env bash
# Compares chronfold with a plain copy of the same folder file, in each of the
# conditions that bench/RESULTS.md lists:
#
#   bench/compare.sh [build-dir]       (default: build/release)
#
#   tmpfs-2     /dev/shm, 1 GB shuffled folder, taskset -c 0,1, against cp
#   tmpfs-1     the same on one core (taskset -c 0)
#   tmpfs-all   the same on all cores
#   small-2     /dev/shm, 10 MB folder, two cores, against cp
#   huge-2      a tmpfs mounted with huge=always (transparent huge pages),
#               1 GB shuffled folder, two cores and one, against cp
#   ext4-2      ext4 image, page cache warm, two cores, against cp + sync
#   disk        the machine's own disk (BENCH_DISK, not an image), cold
#               cache, a memory cgroup of 256 MiB (BENCH_MEMORY MiB), folders
#               of three and ten times that, sorted and shuffled, two cores,
#               against cp + sync
#   shared      XFS (reflink) and btrfs images, a sorted folder whose newest
#               1% came in out of order, written out before the run, against
#               cp --reflink=never + fsync; and the same folder written a
#               moment before the run, as a user meets it after a download
#
# Each row runs chronfold and its copy alternately, each on a fresh copy of
# the folder, RUNS times (default 5; 3 for the memory rows) after a warm-up,
# and prints the medians, their ratio and the target. ROWS="tmpfs-2 memory"
# chooses rows. Rows that need root (images, cgroups) say why they are
# skipped elsewhere. The images go to BENCH_DISK (default /var/tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh
build=${1:-build/release}
chronfold=$(realpath "$build/driver/chronfold")
make_folder=$(realpath "$build/tools/make_folder")
for program in "$chronfold" "$make_folder"; do
    [ -x "$program" ] || { echo "compare.sh: $program is missing; build first" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "compare.sh: /usr/bin/time is missing (apt-get install time)" >&2; exit 1; }

bench_places chronfold-bench
cgroup=""
cleanup() {
    # The images mounted under $disk (mount_image runs in a subshell).
    # (grep finds nothing when no row mounted an image: that must not end
    # the cleanup under pipefail.)
    findmnt -rn -o TARGET | { grep "^$disk/" || true; } | while read -r m; do
        umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
    done
    [ -n "$cgroup" ] && rmdir "$cgroup" 2>/dev/null
    rm -rf "$work" "$disk"
}
trap cleanup EXIT
rows=${ROWS:-tmpfs-2 tmpfs-1 tmpfs-all huge-2 small-2 ext4-2 disk shared}
all_cores=$(nproc --all)
memory_mib=${BENCH_MEMORY:-256}
last_core=$((all_cores - 1))

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Milliseconds of one command, to a tenth, its output thrown away; "timeout"
# where it ran past the row's bound.
milliseconds() {
    local start end
    start=$(date +%s%N)
    if ! timeout "${bound:-600}" "$@" >/dev/null 2>"$work/err"; then
        [ $? -eq 124 ] && { echo timeout; return; }
        echo "compare.sh: $* failed: $(cat "$work/err")" >&2
        exit 1
    fi
    end=$(date +%s%N)
    # In tenths of a millisecond: a 10 MB folder takes about ten.
    awk -v ns=$((end - start)) 'BEGIN { printf "%.1f\n", ns / 1e6 }'
}

cold_cache() { sync; echo 3 >/proc/sys/vm/drop_caches; }

# row <label> <target> <runs> <folder> <directory> <prefix> <copy-kind> [cold|settled]
# runs chronfold and the copy in turn on fresh copies of <folder> in
# <directory>, each behind the command words of <prefix> (taskset, cgroup).
# <copy-kind>: cp, cp+sync or cp+fsync. "cold" drops the page cache before
# each command; "settled" writes the fresh copy out to the disk first, as a
# folder that has sat on a disk is.
row() {
    local label=$1 target=$2 runs=$3 folder=$4 where=$5 prefix=$6 copy=$7 cold=${8:-}
    local run cf cp_ms
    : >"$work/cf" && : >"$work/cp"
    for run in $(seq 0 "$runs"); do
        cp "$folder" "$where/run.folder"
        [ "$cold" = settled ] && sync
        [ "$cold" = cold ] && cold_cache
        cf=$(milliseconds $prefix "$chronfold" "$where/run.folder")
        rm -f "$where/run.folder" "$where/run.folder.old"
        cp "$folder" "$where/source.folder"
        [ "$cold" = settled ] && sync
        [ "$cold" = cold ] && cold_cache
        case $copy in
            cp) cp_ms=$(milliseconds $prefix cp "$where/source.folder" "$where/copy.folder") ;;
            cp+sync) cp_ms=$(milliseconds $prefix sh -c 'cp "$0" "$1" && sync' "$where/source.folder" "$where/copy.folder") ;;
            cp+fsync) cp_ms=$(milliseconds $prefix sh -c 'cp --reflink=never "$0" "$1" && sync "$1"' "$where/source.folder" "$where/copy.folder") ;;
        esac
        rm -f "$where/source.folder" "$where/copy.folder"
        [ -n "${VERBOSE:-}" ] && echo "  run $run: chronfold $cf ms, copy $cp_ms ms"
        [ "$run" -eq 0 ] && continue # the warm-up
        echo "$cf" >>"$work/cf"
        echo "$cp_ms" >>"$work/cp"
    done
    if grep -q timeout "$work/cf"; then
        printf '| %s | did not finish in %s s | %s ms | - | <= %s | no |\n' "$label" "$bound" "$(median <"$work/cp")" "$target"
        return
    fi
    awk -v label="$label" -v cf="$(median <"$work/cf")" -v cp="$(median <"$work/cp")" -v target="$target" -v copy="$copy" 'BEGIN {
        ratio = cp > 0 ? cf / cp : 0
        if (target == "-") { bound = "none"; met = "-" } else { bound = "<= " target; met = (ratio <= target + 0 ? "yes" : "no") }
        printf "| %s | %.1f ms | %.1f ms (%s) | %.2f | %s | %s |\n", label, cf, cp, copy, ratio, bound, met
    }'
}

skip() { printf '| %s | skipped: %s | | | | |\n' "$1" "$2"; }

# An image of `kind` with `megabytes`, loop-mounted, named after the row;
# prints the mount point.
mount_image() {
    local kind=$1 megabytes=$2 image=$disk/$3.img point=$disk/$3
    truncate -s "${megabytes}M" "$image"
    case $kind in
        ext4) mkfs.ext4 -q -F -m 0 "$image" >/dev/null ;;
        xfs) mkfs.xfs -q -f -m reflink=1 "$image" >/dev/null ;;
        btrfs) mkfs.btrfs -q -f "$image" >/dev/null ;;
    esac
    mkdir -p "$point"
    mount -o loop "$image" "$point"
    echo "$point"
}

can_mount() {
    [ "$(id -u)" -eq 0 ] || { echo "mounting an image needs root"; return 1; }
    command -v "mkfs.$1" >/dev/null || { echo "mkfs.$1 is not installed"; return 1; }
}

shuffled_1g=""
shuffled_folder() {
    if [ -z "$shuffled_1g" ]; then
        shuffled_1g=$work/shuffled-1g.folder
        "$make_folder" --seed 1 --messages 1000000 "$shuffled_1g"
    fi
}

# What a fresh page costs: 256 MiB written to the file system in memory. On
# a virtual machine whose host takes back the pages its guest leaves free,
# the first touch of each costs the host's fault as well, and every row pays
# it for the pages it takes, the copy as much as chronfold (0.4 ms a MiB
# here in a good hour, 2 to 3 in a bad one).
fresh_memory() {
    local start end
    start=$(date +%s%N)
    dd if=/dev/zero of="$work/probe" bs=1M count=256 status=none
    end=$(date +%s%N)
    rm -f "$work/probe"
    awk -v ns=$((end - start)) 'BEGIN { printf "%.2f", ns / 1e6 / 256 }'
}

echo "cores: $(nproc) usable of $all_cores, load: $(cut -d' ' -f1-3 /proc/loadavg), fresh memory: $(fresh_memory) ms a MiB, $(date -u +%Y-%m-%d)"
echo
echo "| condition | chronfold | copy | ratio | target | met |"
echo "|---|---|---|---|---|---|"
for r in $rows; do
    case $r in
        tmpfs-2)
            shuffled_folder
            row "tmpfs, 1 GB shuffled, 2 cores" 1.25 "${RUNS:-5}" "$shuffled_1g" "$work" "taskset -c 0,1" cp ;;
        tmpfs-1)
            shuffled_folder
            row "tmpfs, 1 GB shuffled, 1 core" 2.0 "${RUNS:-5}" "$shuffled_1g" "$work" "taskset -c 0" cp ;;
        tmpfs-all)
            shuffled_folder
            row "tmpfs, 1 GB shuffled, all $all_cores cores" 1.15 "${RUNS:-5}" "$shuffled_1g" "$work" "taskset -c 0-$last_core" cp ;;
        huge-2)
            # On huge pages a copy costs a sixth of what it does on small
            # ones; chronfold's own work does not shrink with it.
            if [ "$(id -u)" -ne 0 ]; then
                skip "tmpfs with huge pages, 1 GB shuffled" "mounting a tmpfs needs root"
                continue
            fi
            shuffled_folder
            mkdir -p "$disk/huge"
            mount -t tmpfs -o size=6G,huge=always tmpfs "$disk/huge"
            cp "$shuffled_1g" "$disk/huge/shuffled.folder"
            row "tmpfs huge=always, 1 GB shuffled, 2 cores" 1.5 "${RUNS:-5}" "$disk/huge/shuffled.folder" "$disk/huge" "taskset -c 0,1" cp
            row "tmpfs huge=always, 1 GB shuffled, 1 core" - "${RUNS:-5}" "$disk/huge/shuffled.folder" "$disk/huge" "taskset -c 0" cp
            umount "$disk/huge" ;;
        small-2)
            "$make_folder" --seed 2 --messages 9000 "$work/small.folder"
            row "tmpfs, 10 MB folder, 2 cores" 1.5 "${RUNS:-9}" "$work/small.folder" "$work" "taskset -c 0,1" cp
            rm -f "$work/small.folder" ;;
        ext4-2)
            if reason=$(can_mount ext4); then
                point=$(mount_image ext4 1400 warm)
                "$make_folder" --seed 3 --messages 300000 "$disk/ext4.folder"
                row "ext4, 330 MB, page cache warm, 2 cores" 1.1 "${RUNS:-5}" "$disk/ext4.folder" "$point" "taskset -c 0,1" cp+sync
                rm -f "$disk/ext4.folder"
            else
                skip "ext4, page cache warm, 2 cores" "$reason"
            fi ;;
        disk)
            # Joins the cgroup, then runs the command on two cores.
            if ! memory_cgroup "$memory_mib" "chronfold-bench-$$" "$work"; then
                skip "the machine's disk, a memory cgroup" "no memory cgroup controller is mounted (or not root)"
                continue
            fi
            bound=900
            for times in 3 10; do
                # make_folder's messages are some 1.1 KB on average.
                "$make_folder" --seed 3 --messages $((memory_mib * times * 1000)) "$disk/shuffled.folder"
                cp "$disk/shuffled.folder" "$disk/sorted.folder"
                "$chronfold" "$disk/sorted.folder" >/dev/null && rm "$disk/sorted.folder.old"
                size=$(( $(stat -c %s "$disk/shuffled.folder") / 1000000 ))
                for order in sorted shuffled; do
                    target=1.6
                    [ $order = shuffled ] && target=2.5
                    row "disk, cold cache, cgroup $memory_mib MiB, $size MB ($times x) $order" $target "${RUNS:-3}" \
                        "$disk/$order.folder" "$disk" "$work/in-cgroup" cp+sync cold
                done
                rm -f "$disk/shuffled.folder" "$disk/sorted.folder"
            done
            unset bound ;;
        shared)
            for kind in xfs btrfs; do
                if ! reason=$(can_mount $kind); then
                    skip "$kind, sorted folder with its newest 1% out of order" "$reason"
                    continue
                fi
                point=$(mount_image $kind 2048 $kind)
                "$make_folder" --seed 4 --messages 300000 "$point/sorted.folder"
                "$chronfold" "$point/sorted.folder" >/dev/null && rm "$point/sorted.folder.old"
                "$make_folder" --reverse-tail 1 "$point/sorted.folder" "$point/appended.folder"
                rm "$point/sorted.folder"
                sync
                row "$kind, 340 MB sorted folder, newest 1% out of order, written out" 0.3 "${RUNS:-5}" \
                    "$point/appended.folder" "$point" "taskset -c 0,1" cp+fsync settled
                row "$kind, the same, written a moment before" - "${RUNS:-5}" \
                    "$point/appended.folder" "$point" "taskset -c 0,1" cp+fsync
            done ;;
        *) echo "compare.sh: no row $r" >&2; exit 1 ;;
    esac
done
