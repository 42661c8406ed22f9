# test_render_geometry: the primitives, pools and shading math, the stand-in
# render host's tracers (Embree and brute force) over them, voxel render
# geometry, the scene that places voxels, and zkrender (run on the demo file
# zkexport writes, on archives zkconvert converts, and on converted levels
# with zkinfo's counts), and the top of main the programs share.
zk_add_test_suite(render_geometry DEPS zk_render_geometry zk_renderhost zk_voxel_renderer zk_tool_console)
# With the allocations that fail on request
# (tests/failing_allocations.h), for the builds where memory runs out.
zk_fail_allocations(test_render_geometry)
find_package(PNG REQUIRED)
target_link_libraries(test_render_geometry PRIVATE PNG::PNG)
add_dependencies(test_render_geometry zkrender zkexport zkconvert zkinfo mudbox2zkmesh)
target_compile_definitions(test_render_geometry PRIVATE ZKRENDER_PATH="$<TARGET_FILE:zkrender>"
  ZKEXPORT_PATH="$<TARGET_FILE:zkexport>" ZKCONVERT_PATH="$<TARGET_FILE:zkconvert>"
  ZKINFO_PATH="$<TARGET_FILE:zkinfo>")
# Embree's calls that make, fill or build a scene go through the suite's own
# wrappers (embree_calls_made.cpp), which count them and can spoil a setting.
foreach(call rtcGetDeviceProperty rtcNewScene rtcSetSceneFlags rtcSetSceneBuildQuality rtcNewGeometry
    rtcSetGeometryUserPrimitiveCount rtcSetGeometryTimeStepCount rtcSetGeometryUserData rtcSetGeometryBoundsFunction
    rtcSetGeometryIntersectFunction rtcCommitGeometry rtcAttachGeometry rtcCommitScene)
  target_link_options(test_render_geometry PRIVATE "LINKER:--wrap=${call}")
endforeach()
