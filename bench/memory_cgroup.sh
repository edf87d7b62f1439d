# A memory cgroup for the benchmarks' rows larger than memory, sourced by
# compare.sh and ab.sh: memory_cgroup <MiB> <name> <work-dir> makes the
# cgroup (v1 or v2, whichever the machine mounts), sets `cgroup` to it and
# writes <work-dir>/in-cgroup, which joins it and runs its command on two
# cores. Returns 1, and makes nothing, where there is no memory controller
# to be had (or no root).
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
