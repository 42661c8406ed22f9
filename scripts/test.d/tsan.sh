#!/usr/bin/env bash
# ThreadSanitizer runs: every foundation test (locks, pools, threads), the
# thread manager and lock tests twice more to shake out rare interleavings,
# the clustering simplifier, whose per-cell choice runs on worker threads, the
# voxelizer, whose pieces are compressed on worker threads, the sphere tree
# and the sub-face tree of displaced triangles, whose builds hand subtrees to
# build threads, the primitive pools, whose
# elements are made and freed on any thread, Alembic archives read from several
# threads at once, the proxy-mesh reader's voxels loaded and released by 8
# threads at once, the Alembic voxel cache asked for the same and other voxels
# by 8 threads and its held voxels released by 6 threads while the time
# changes, the Alembic preview voxel asked for by 8 threads that hold the
# voxels it reads, voxel render geometry acquired, traced and released by 8
# threads at once (the stand-in host's brute-force tracer: Embree's own
# threads are not instrumented), and a voxel subdivided with 8 map channels
# and its geometry on 8 threads, also with each allocation failing in turn
# (a task's failure handed to the calling thread).
# Called by scripts/test with the repository root and the job count.
set -euo pipefail
root=$1
jobs=${2:-8}
dir="$root/build/tsan"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZK_SANITIZE=thread -DZK_BUILD_BENCH=OFF \
  -DZK_DEBUG_INFO="${ZK_DEBUG_INFO:-full}" \
  ${ZK_SHARED_DIR:+-DZK_SHARED_DIR="$ZK_SHARED_DIR"} >/dev/null
cmake --build "$dir" -j "$jobs" --target test_foundation test_meshfile test_render_geometry test_alembic_reader \
  test_subdivision
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$dir/tests/test_foundation" --gtest_brief=1
"$dir/tests/test_foundation" \
    --gtest_filter='ThreadManager*:DefaultThreadCount*:CriticalSection*:RWSpinLock*:CountingSpinLock*:PerThreadLock*:ThreadName*' \
    --gtest_repeat=2 --gtest_brief=1
"$dir/tests/test_meshfile" --gtest_filter='ClusteringSimplifier*:SimplifyMesh*:Voxelizer*:ParallelBlockWriter*' --gtest_brief=1
"$dir/tests/test_meshfile" --gtest_filter='SphereTree.Threaded*:PointCloudAccel.Bunch*' \
    --gtest_repeat=2 --gtest_brief=1
"$dir/tests/test_render_geometry" --gtest_filter='PrimitivePool*' --gtest_brief=1
"$dir/tests/test_render_geometry" --gtest_filter='SDTree.SingleThreaded*:SDTree.FindSubTriangle*' \
    --gtest_repeat=2 --gtest_brief=1
"$dir/tests/test_alembic_reader" --gtest_filter='AlembicArchive.ManyThreads*' --gtest_repeat=2 --gtest_brief=1
"$dir/tests/test_meshfile" --gtest_filter='DefMeshFileThreads*' --gtest_repeat=3 --gtest_brief=1
"$dir/tests/test_alembic_reader" --gtest_filter='AlembicVoxelCache*:AlembicMeshFileTest.*Threads*:AlembicPreviewTest.*Threads*' --gtest_repeat=3 --gtest_brief=1
"$dir/tests/test_render_geometry" --gtest_filter='VoxelRenderGeometryThreads*' --gtest_repeat=3 --gtest_brief=1
ZELK_NUM_THREADS=8 "$dir/tests/test_subdivision" \
    --gtest_filter='VoxelSubdivisionThreads*:VoxelSubdivision.RefusedCancelledAndFailed*:SubdivisionOutOfMemory*' \
    --gtest_repeat=2 --gtest_brief=1
