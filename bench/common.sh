# What compare.sh and ab.sh share, sourced by both.
#
# bench_places <stem> makes the two working directories: `work` in memory
# (/dev/shm, else TMPDIR), `disk` on the machine's disk (BENCH_DISK,
# default /var/tmp).
bench_places() {
    local shm=/dev/shm
    [ -d "$shm" ] && [ -w "$shm" ] || shm=${TMPDIR:-/tmp}
    work=$(mktemp -d "$shm/$1-XXXXXX")
    disk=$(mktemp -d "${BENCH_DISK:-/var/tmp}/$1-XXXXXX")
}

# memory_cgroup <MiB> <name> <work-dir> makes a memory cgroup for the rows
# larger than memory (v1 or v2, whichever the machine mounts), sets
# `cgroup` to it and writes <work-dir>/in-cgroup, which joins it and runs
# its command on two cores. Returns 1, and makes nothing, where there is no
# memory controller to be had (or no root).
memory_cgroup() {
    local mib=$1 name=$2 work=$3
    if [ -f /sys/fs/cgroup/memory/memory.limit_in_bytes ]; then
        cgroup=/sys/fs/cgroup/memory/$name
        mkdir "$cgroup" && echo $((mib << 20)) >"$cgroup/memory.limit_in_bytes"
    elif grep -qw memory /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
        cgroup=/sys/fs/cgroup/$name
        mkdir "$cgroup" && echo $((mib << 20)) >"$cgroup/memory.max"
    else
        return 1
    fi
    printf '#!/bin/sh\necho $$ >%s/cgroup.procs && exec taskset -c 0,1 "$@"\n' "$cgroup" >"$work/in-cgroup"
    chmod +x "$work/in-cgroup"
}
