#!/usr/bin/env bash
# ThreadSanitizer run of the clustering simplifier, whose per-cell choice runs
# on worker threads. Shares build/tsan with the other ThreadSanitizer runs.
# Called by scripts/test with the repository root and the job count.
set -euo pipefail
root=$1
jobs=${2:-8}
dir="$root/build/tsan"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_SANITIZE=thread -DZK_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target test_meshfile
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$dir/tests/test_meshfile" \
    --gtest_filter='ClusteringSimplifier*:SimplifyMesh*' --gtest_brief=1
