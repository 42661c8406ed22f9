#!/usr/bin/env bash
# Builds the voxel-cut fuzz target (object-info and sets blob parsers, mesh,
# hair and particle subdividers) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs it for a bounded time. Any finding
# fails the run; the input that caused it is left in build/fuzz/findings/.
# Usage: fuzz_voxelcut.sh <repo root> <jobs> [seconds]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${2:-4}
seconds=${3:-${ZK_FUZZ_SECONDS:-60}}
build="$root/build/fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_BUILD_FUZZ=ON -DZK_BUILD_BENCH=OFF \
  -DZK_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_voxelcut

corpus="$build/corpus/voxelcut"
findings="$build/findings"
mkdir -p "$corpus" "$findings"

echo "fuzz_voxelcut: ${seconds}s"
"$build/fuzz/fuzz_voxelcut" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" \
  2>"$build/fuzz_voxelcut.log" || {
  tail -n 60 "$build/fuzz_voxelcut.log"
  echo "fuzz_voxelcut: finding kept in $findings" >&2
  exit 1
}
grep -E "^stat::number_of_executed_units|^Done" "$build/fuzz_voxelcut.log" || true
