#!/usr/bin/env bash
# Measures what a cold build costs: clones the committed tree into a scratch
# folder, builds it with an empty compiler cache, and prints
#   - the CPU time (user + system) of the whole build, which a busy machine
#     inflates far less than wall time;
#   - that time in reference units per thousand lines of C++ (one unit: the CPU
#     time of compiling scripts/build_cost_reference.cpp with the build's flags);
#   - a second build of the same commit in another folder sharing the cache,
#     as CI builds right after a developer;
#   - the size of the build directory;
#   - the cost per module and the ten costliest objects, from .ninja_log
#     (wall time per object: only the proportions count).
# Usage: scripts/build-cost.sh [revision]   (default HEAD)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rev=${1:-HEAD}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/build-cost.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

./scripts/setup.sh

cpu_of() {  # cpu_of <file written by /usr/bin/time -f "%U %S">
  awk '{ printf "%.1f", $1 + $2 }' "$1"
}

export CCACHE_DIR="$scratch/ccache"
for name in first second; do
  git clone -q --no-local "$root" "$scratch/$name"
  git -C "$scratch/$name" checkout -q "$rev"
done

echo "== cold build of $(git rev-parse --short "$rev") (empty compiler cache)"
( cd "$scratch/first" && /usr/bin/time -f "%U %S" -o "$scratch/first.time" ./dev.sh build >"$scratch/first.log" 2>&1 ) ||
  { tail -n 50 "$scratch/first.log"; exit 1; }
first_cpu=$(cpu_of "$scratch/first.time")
ccache -z >/dev/null
echo "== the same commit in another folder, sharing the cache"
( cd "$scratch/second" && /usr/bin/time -f "%U %S" -o "$scratch/second.time" ./dev.sh build >"$scratch/second.log" 2>&1 ) ||
  { tail -n 50 "$scratch/second.log"; exit 1; }
second_cpu=$(cpu_of "$scratch/second.time")
hits=$(ccache --print-stats | awk -F'\t' '$1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { h += $2 } END { print h + 0 }')
misses=$(ccache --print-stats | awk -F'\t' '$1 == "cache_miss" { print $2 }')

# The reference unit, compiled as a module file is (optimised, full debug information).
ref_flags=(-std=c++2b -O2 -g -DNDEBUG -DSPDLOG_COMPILED_LIB -DSPDLOG_SHARED_LIB -DSPDLOG_FMT_EXTERNAL -DFMT_SHARED)
ref_best=""
for _ in 1 2 3; do
  /usr/bin/time -f "%U %S" -o "$scratch/ref.time" g++ "${ref_flags[@]}" -c scripts/build_cost_reference.cpp -o "$scratch/ref.o"
  t=$(cpu_of "$scratch/ref.time")
  if [ -z "$ref_best" ] || awk -v a="$t" -v b="$ref_best" 'BEGIN { exit !(a < b) }'; then ref_best=$t; fi
done

lines=$(cd "$scratch/first" && find src tests bench app -name '*.cpp' -o -name '*.h' | xargs cat | wc -l)
size=$(du -sh "$scratch/first/build" | cut -f1)

awk -v cpu="$first_cpu" -v ref="$ref_best" -v lines="$lines" -v second="$second_cpu" \
    -v hits="$hits" -v misses="$misses" -v size="$size" 'BEGIN {
  printf "lines of C++:                %d\n", lines
  printf "cold build CPU:              %.0f s\n", cpu
  printf "reference unit CPU:          %.1f s\n", ref
  printf "cost:                        %.2f reference units per thousand lines\n", cpu / ref / (lines / 1000)
  printf "second folder, same cache:   %.0f s CPU (%.1f%% of cold), %d hits, %d misses\n", second, 100 * second / cpu, hits, misses
  printf "build directory:             %s\n", size
}'

echo "== per module (sum of object wall times, s)"
awk 'NR > 1 && $4 ~ /\.o$/ {
  split($4, p, "/"); key = p[1] "/" p[2]; if (p[1] == "tests" || p[1] == "bench" || p[1] == "app") key = p[1]
  sum[key] += ($2 - $1) / 1000; n[key]++
} END { for (k in sum) printf "%8.0f %4d  %s\n", sum[k], n[k], k }' "$scratch/first/build/.ninja_log" | sort -rn | head -20
echo "== ten costliest objects (wall s)"
awk 'NR > 1 && $4 ~ /\.o$/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$scratch/first/build/.ninja_log" | sort -rn | head -10
