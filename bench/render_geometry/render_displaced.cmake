# The reference is Embree's own triangle geometry on the tessellated surface.
find_package(embree 3 REQUIRED)
target_link_libraries(bench_render_displaced PRIVATE zk_renderhost zk_render_geometry zk_meshfile embree)
