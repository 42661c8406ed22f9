#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time:
#   fuzz_meshfile  the proxy-mesh header check, table parse and voxel reader,
#                  and DefMeshFile loading every voxel of a file on disk, from
#                  a seed corpus of files the writers and the voxelizer
#                  produce and of small real files: patches of the shared
#                  meshes exported by zkexport, shared archives converted by
#                  zkconvert (fuzz/real_seeds.sh; the longest input keeps
#                  those files whole: their tables sit at the end);
#   fuzz_voxelcut  the object-info and sets blob parsers and the mesh, hair and
#                  particle subdividers;
#   fuzz_alembic   opening and walking Alembic archives, then reading every
#                  geometry object through its schema view and samplers, and
#                  opening the archive as a mesh file and building every voxel
#                  (meshes, hair, particles, the preview) at the first and the
#                  last frame, seeded with every file of the shared Alembic test data, read
#                  where it lies (libFuzzer writes new inputs only into the
#                  first corpus folder);
#   fuzz_text      frame ranges and patterns, paths, replacement and ${}
#                  expansion, splitting, in-place edits and number texts;
#   fuzz_voxel_subdivision  MeshVoxel::subdivide on damaged voxels: refused
#                  ones must be left as they were, subdivided ones consistent;
#   fuzz_render    voxels filled from the input (meshes still, moving and
#                  displaced, hair, particles, point-cloud levels) made render
#                  geometry by the stand-in render host and traced, each input
#                  within -malloc_limit_mb, seeded with the voxels of those
#                  real files in its input layout (fuzz/render_input.h).
# All targets share one fixed budget (ZK_FUZZ_BUDGET seconds, default 240),
# split evenly between them, so adding a target never lengthens the run.
# Any finding (crash, sanitizer report, leak, timeout) fails the run; the input
# that caused it is left in build/fuzz/findings/.
# Usage: fuzz.sh <repo root> <jobs> [total seconds]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
jobs=${2:-4}
budget=${3:-${ZK_FUZZ_BUDGET:-240}}
# name:max input length, one entry per target.
targets=(fuzz_meshfile:32768 fuzz_voxelcut:4096 fuzz_alembic:262144 fuzz_text:2048 fuzz_voxel_subdivision:1024 fuzz_render:8192)
seconds=$((budget / ${#targets[@]}))
[ "$seconds" -lt 1 ] && seconds=1
build="$root/build/fuzz"
shared=${ZK_SHARED_DIR:-$root/../shared}
# Read-only seed folders beside a target's own corpus.
declare -A seeds=([fuzz_alembic]="$shared/testdata/alembic")
# Options of one target beside the common ones.
declare -A extra=([fuzz_render]="-malloc_limit_mb=512")
findings="$build/findings"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_BUILD_FUZZ=ON -DZK_BUILD_BENCH=OFF -DZK_DEBUG_INFO="${ZK_DEBUG_INFO:-full}" \
  -DZK_SANITIZE=address,undefined -DZK_SHARED_DIR="$shared" >/dev/null
names=()
for t in "${targets[@]}"; do names+=("${t%%:*}"); done
# Seed-corpus writers and the programs that write the real seeds are built
# beside the targets.
cmake --build "$build" -j "$jobs" --target "${names[@]}" fuzz_meshfile_corpus fuzz_render_corpus zkexport zkconvert

run_target() {   # name, max input length
  local name=$1 maxlen=$2
  local log="$build/$name.log"
  echo "$name: ${seconds}s"
  "$build/fuzz/$name" -max_total_time="$seconds" -max_len="$maxlen" -timeout=10 \
    -rss_limit_mb=2048 ${extra[$name]:-} -artifact_prefix="$findings/" -print_final_stats=1 "$build/corpus/$name" \
    ${seeds[$name]:+"${seeds[$name]}"} 2>"$log" || {
    tail -n 60 "$log"
    echo "$name: finding kept in $findings" >&2
    exit 1
  }
  grep -E "^stat::number_of_executed_units|^Done" "$log" || true
}

rm -rf "$build/corpus"
mkdir -p "$build/corpus/fuzz_meshfile" "$build/corpus/fuzz_voxelcut" "$build/corpus/fuzz_alembic" "$build/corpus/fuzz_text" \
  "$build/corpus/fuzz_voxel_subdivision" "$build/corpus/fuzz_render" "$findings"
for name in "${!seeds[@]}"; do
  [ -d "${seeds[$name]}" ] || { echo "$name: missing seed folder ${seeds[$name]}" >&2; exit 1; }
done
cp "$root"/fuzz/corpus/meshfile/* "$build/corpus/fuzz_meshfile/"
"$build/fuzz/fuzz_meshfile_corpus" "$build/corpus/fuzz_meshfile"
bash "$root/fuzz/real_seeds.sh" "$build" "$shared" "$build/corpus/fuzz_meshfile" "$build/corpus/fuzz_render"

for t in "${targets[@]}"; do
  run_target "${t%%:*}" "${t##*:}"
done
