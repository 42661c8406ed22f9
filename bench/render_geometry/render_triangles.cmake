# The reference is Embree's own triangle geometry; only this benchmark and the
# stand-in render host link Embree.
find_package(embree 3 REQUIRED)
target_link_libraries(bench_render_triangles PRIVATE zk_renderhost zk_render_geometry zk_meshfile embree)
