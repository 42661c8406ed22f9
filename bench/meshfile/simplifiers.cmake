# The simplifiers' reference is meshoptimizer; only the benchmark links it.
find_package(meshoptimizer REQUIRED)
target_link_libraries(bench_simplifiers PRIVATE zk_meshfile meshoptimizer::meshoptimizer)
