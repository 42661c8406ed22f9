find_package(ZLIB REQUIRED)
target_link_libraries(bench_zkexport PRIVATE zk_export_host ZLIB::ZLIB)
add_dependencies(bench_zkexport mudbox2zkmesh)
target_compile_definitions(bench_zkexport PRIVATE ZK_PLUGIN_PATH="$<TARGET_FILE:mudbox2zkmesh>")
