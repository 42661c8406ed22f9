# test_render_geometry: the primitives, pools and shading math, and the
# stand-in render host's tracers (Embree and brute force) over them.
zk_add_test_suite(render_geometry DEPS zk_render_geometry zk_renderhost)
