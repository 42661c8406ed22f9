# The references are Embree's flat linear curves and sphere points; only this
# benchmark and the stand-in render host link Embree.
find_package(embree 3 REQUIRED)
target_link_libraries(bench_render_hair_spheres PRIVATE zk_renderhost zk_render_geometry embree)
