#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its seed
# corpus. Any finding (crash, sanitizer report, leak, timeout) fails the run;
# the input that caused it is left in build/fuzz/findings/.
# Usage: fuzz.sh <repo root> <jobs> [seconds]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${2:-4}
seconds=${3:-${ZK_FUZZ_SECONDS:-60}}
build="$root/build/fuzz"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_BUILD_FUZZ=ON -DZK_BUILD_BENCH=OFF \
  -DZK_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target fuzz_meshfile fuzz_meshfile_corpus

corpus="$build/corpus/meshfile"
findings="$build/findings"
rm -rf "$corpus"
mkdir -p "$corpus" "$findings"
cp "$root"/fuzz/corpus/meshfile/* "$corpus"/
"$build/fuzz/fuzz_meshfile_corpus" "$corpus"

echo "fuzz_meshfile: ${seconds}s"
"$build/fuzz/fuzz_meshfile" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -artifact_prefix="$findings/" -print_final_stats=1 "$corpus" \
  2>"$build/fuzz_meshfile.log" || {
  tail -n 60 "$build/fuzz_meshfile.log"
  echo "fuzz_meshfile: finding kept in $findings" >&2
  exit 1
}
grep -E "^stat::number_of_executed_units|^Done" "$build/fuzz_meshfile.log" || true
