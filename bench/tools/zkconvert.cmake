# zkconvert on an animated archive against zlib alone on what it writes.
find_package(ZLIB REQUIRED)
target_link_libraries(bench_zkconvert PRIVATE ZLIB::ZLIB)
add_dependencies(bench_zkconvert zkconvert)
target_compile_definitions(bench_zkconvert PRIVATE ZKCONVERT_PATH="$<TARGET_FILE:zkconvert>")
# The many-small-objects input is written with the library's voxelizer.
target_link_libraries(bench_zkconvert PRIVATE zk_meshfile)
# Archives of many small objects are built with the tests' archive writer.
zk_bench_uses_archive_writer(bench_zkconvert)
