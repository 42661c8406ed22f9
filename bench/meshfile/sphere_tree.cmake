# The sphere tree's reference is Embree 3; only the benchmark links it.
find_package(embree 3 REQUIRED)
target_link_libraries(bench_sphere_tree PRIVATE zk_meshfile embree)
