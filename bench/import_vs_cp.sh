#!/bin/sh
# Import throughput next to cp on the same file system: 2,000 small files and one large
# file, each copied into a fresh folder per run, the two commands taking turns. Prints
# the median wall time of each and their ratio (cp / import: 1.0 means as fast as cp).
#
#   bench/import_vs_cp.sh IMPORT_BENCH WORK_FOLDER [RUNS] [LARGE_MIB]
set -eu
bench=$(realpath "$1")
work=$2
runs=${3:-9}
large_mib=${4:-1024}
mkdir -p "$work"
work=$(realpath "$work")

small="$work/small"
if [ ! -d "$small" ]; then
    mkdir -p "$small"
    i=0
    while [ $i -lt 2000 ]; do
        head -c $((1024 + (i * 37) % 8192)) /dev/urandom > "$small/file-$i.dat"
        i=$((i + 1))
    done
fi
large="$work/large"
if [ ! -f "$large/big.bin" ]; then
    mkdir -p "$large"
    head -c $((large_mib * 1024 * 1024)) /dev/urandom > "$large/big.bin"
fi

now() { date +%s%N; }

# One timed run of a command into a fresh, empty destination folder.
timed() {
    rm -rf "$work/out"
    mkdir "$work/out"
    sync
    start=$(now)
    "$@" > /dev/null
    end=$(now)
    echo $(((end - start) / 1000))
}

median() { sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

for set in small large; do
    : > "$work/import.times"
    : > "$work/cp.times"
    n=0
    while [ $n -lt "$runs" ]; do
        timed "$bench" "$work/$set" "$work/out" >> "$work/import.times"
        timed cp -r "$work/$set/." "$work/out" >> "$work/cp.times"
        n=$((n + 1))
    done
    imp=$(median < "$work/import.times")
    cpt=$(median < "$work/cp.times")
    echo "$set: import median ${imp} us, cp median ${cpt} us, cp/import $(awk "BEGIN {printf \"%.2f\", $cpt / $imp}")"
done
rm -rf "$work/out"
