#!/usr/bin/env bash
# Writes fuzz seeds from the shared test data through the programs
# themselves, so that fuzzing starts where real files lead:
#   meshfile corpus  small proxy-mesh files: patches of the shared OBJ meshes
#                    exported by zkexport (levels; previews by clustering,
#                    refinement and skipping; the LOD set; point clouds; cut
#                    voxels) and shared Alembic archives converted by
#                    zkconvert (UVs, colour sets, normals, instances, creases,
#                    curves, motion, frames);
#   render corpus    the voxels of those files and of the voxelizer's scene
#                    file in the corpus (particles), in the render target's
#                    input layout, from fuzz_render_corpus.
# The patches keep every file small (a few KB), so that each fuzzing run
# spends its time on many inputs rather than on one large one. The programs
# run side by side: the whole takes a few seconds.
# Usage: real_seeds.sh <fuzz build> <shared folder> <meshfile corpus> <render corpus>
set -euo pipefail
build=$1 shared=$2 meshes=$3 voxels=$4
tools="$build/tools"
tmp=$(mktemp -d "$build/seeds.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export QT_QPA_PLATFORM=offscreen

# Runs a program in the background; `finish` waits for all of them and fails
# when one did (its output is shown only then).
jobs=()
run() {
  local log="$tmp/log.${#jobs[@]}"
  "$@" >"$log" 2>&1 &
  jobs+=("$!:$log:$*")
}
finish() {
  local job pid log
  for job in "${jobs[@]}"; do
    pid=${job%%:*} log=${job#*:} log=${log%%:*}
    wait "$pid" || { cat "$log" >&2; echo "real_seeds.sh: failed: ${job#*:*:}" >&2; exit 1; }
  done
  jobs=()
}

# The first N faces of an OBJ mesh with the vertices, texture coordinates and
# normals they use, renumbered.
patch() {   # obj, faces, out
  [ -f "$1" ] || { echo "real_seeds.sh: missing test mesh $1" >&2; exit 1; }
  awk -v n="$2" '
    function use(i, kind, values,   key) {
      key = kind ":" i
      if (!(key in number)) { number[key] = ++count[kind]; out[kind, count[kind]] = values[i] }
      return number[key]
    }
    /^v /  { v[++nv] = $2 " " $3 " " $4; next }
    /^vt / { vt[++nt] = $2 " " $3; next }
    /^vn / { vn[++nn] = $2 " " $3 " " $4; next }
    /^f / && faces < n {
      line = "f"
      for (i = 2; i <= NF; i++) {
        k = split($i, c, "/")
        corner = use(c[1], "v", v)
        if (k > 1) corner = corner "/" (c[2] == "" ? "" : use(c[2], "vt", vt))
        if (k > 2) corner = corner "/" use(c[3], "vn", vn)
        line = line " " corner
      }
      f[++faces] = line
    }
    END {
      for (i = 1; i <= count["v"]; i++) print "v " out["v", i]
      for (i = 1; i <= count["vt"]; i++) print "vt " out["vt", i]
      for (i = 1; i <= count["vn"]; i++) print "vn " out["vn", i]
      for (i = 1; i <= faces; i++) print f[i]
    }' "$1" >"$3"
}

patch "$shared/testdata/meshes/suzanne.obj" 24 "$tmp/suzanne.obj"   # quads with normals
patch "$shared/testdata/meshes/spot.obj" 32 "$tmp/spot.obj"         # triangles with UV seams
export=("$tools/zkexport" --batch "$tmp/suzanne.obj" "$tmp/spot.obj" --levels 2)
run "${export[@]}" --point-clouds --preview clustering -o "$meshes/export-points.zkmesh"
run "${export[@]}" --lod-set --preview refined --preview-faces 10 -o "$meshes/export-lod.zkmesh"
run "${export[@]}" --preview skipping --preview-faces 20 --voxel-faces 16 -o "$meshes/export-cut.zkmesh"

convert() {   # archive, name, options...
  local archive="$shared/testdata/alembic/$1" name=$2
  [ -f "$archive" ] || { echo "real_seeds.sh: missing test archive $archive" >&2; exit 1; }
  shift 2
  run "$tools/zkconvert" "$archive" "$meshes/convert-$name.zkmesh" "$@"
}
convert usd/indexedTextureCoordinates.abc uvs
convert usd/hasColorSet.abc colour --smooth-normals 30
convert usd/nestedInstancing.abc instances --frames 0
convert usd/testUsdAbcP_OldEncoding.abc creases --voxel-faces 100
convert usd/testUsdAbcXformPrimCollapsing.abc curves --frames 0 --point-clouds
convert core/py-cube.abc frames --frames "0;5" --subdivide bilinear --motion-samples 2
finish

run "$build/fuzz/fuzz_render_corpus" "$voxels" "$meshes"/export-*.zkmesh "$meshes"/convert-*.zkmesh "$meshes/scene.zkmesh"
finish
