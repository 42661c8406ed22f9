# The OBJ import of the stand-in host on a large generated grid.
target_link_libraries(bench_obj_import PRIVATE zk_export_host)
