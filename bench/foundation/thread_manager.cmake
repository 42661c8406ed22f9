# The reference of this benchmark is OpenMP's dynamic loop schedule; only the
# benchmark links it.
find_package(OpenMP REQUIRED COMPONENTS CXX)
target_link_libraries(bench_thread_manager PRIVATE OpenMP::OpenMP_CXX)
