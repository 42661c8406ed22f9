# zkrender's renderer against Embree's own triangle geometry; the bunny file
# is written by zkexport first. Whole zkrender runs time the program itself.
find_package(embree 3 REQUIRED)
target_link_libraries(bench_zkrender PRIVATE zk_voxel_renderer embree)
add_dependencies(bench_zkrender zkexport mudbox2zkmesh zkrender)
target_compile_definitions(bench_zkrender PRIVATE ZKEXPORT_PATH="$<TARGET_FILE:zkexport>"
                                                ZKRENDER_PATH="$<TARGET_FILE:zkrender>")
