# test_mudbox_exporter: dialogs, progress adapter, the host SDK stand-in and a
# plug-in module loaded with dlopen. Runs headless on Qt's offscreen platform.
find_package(Qt5 REQUIRED COMPONENTS Widgets)

# A tiny plug-in: registers a class from a static initialiser and throws the
# host's error from a method.
add_library(zk_test_mudbox_plugin MODULE ${CMAKE_CURRENT_LIST_DIR}/plugin/test_plugin.cpp)
target_link_libraries(zk_test_mudbox_plugin PRIVATE zk_mudbox_sdk)
set_target_properties(zk_test_mudbox_plugin PROPERTIES CXX_VISIBILITY_PRESET hidden PREFIX "")

file(GLOB mudbox_exporter_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_executable(test_mudbox_exporter ${mudbox_exporter_test_sources})
target_link_libraries(test_mudbox_exporter PRIVATE zk_mudbox_exporter zk_mudbox_sdk Qt5::Widgets
  GTest::gtest ${CMAKE_DL_LIBS})
add_dependencies(test_mudbox_exporter zk_test_mudbox_plugin)
target_compile_definitions(test_mudbox_exporter PRIVATE
  ZK_TESTDATA_DIR="${ZK_SHARED_DIR}/testdata"
  ZK_TEST_PLUGIN_PATH="$<TARGET_FILE:zk_test_mudbox_plugin>")
gtest_discover_tests(test_mudbox_exporter DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 600 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

# End-to-end tests run the stand-in host program with the real plug-in and
# read the written files with their own parser (zlib only).
find_package(ZLIB REQUIRED)
target_link_libraries(test_mudbox_exporter PRIVATE zk_export_host ZLIB::ZLIB)
# The top of the programs' main, run in the test itself.
target_link_libraries(test_mudbox_exporter PRIVATE zk_tool_console)
add_dependencies(test_mudbox_exporter zkexport mudbox2zkmesh)
target_compile_definitions(test_mudbox_exporter PRIVATE ZK_ZKEXPORT_PATH="$<TARGET_FILE:zkexport>")

# The options test interrupts every writing program while it writes; the
# writing programs' test runs them all on paths that are not ordinary; the
# sweeps of failures run zkinfo too.
add_dependencies(test_mudbox_exporter zkconvert zkrender zkinfo)
target_compile_definitions(test_mudbox_exporter PRIVATE ZKCONVERT_PATH="$<TARGET_FILE:zkconvert>"
  ZKRENDER_PATH="$<TARGET_FILE:zkrender>" ZKINFO_PATH="$<TARGET_FILE:zkinfo>")

# The interrupt tests preload a library that holds a program in its write to
# a temporary file, so that their signal comes while it writes. It replaces
# only the write calls and allocates nothing, so it is built under a
# sanitizer too (and preloaded after the sanitizer's runtime).
add_library(zk_held_writes MODULE ${CMAKE_CURRENT_LIST_DIR}/held_writes/held_writes.cpp)
set_target_properties(zk_held_writes PROPERTIES PREFIX "")
add_dependencies(test_mudbox_exporter zk_held_writes)
target_compile_definitions(test_mudbox_exporter PRIVATE ZK_HELD_WRITES_PATH="$<TARGET_FILE:zk_held_writes>")

# The out-of-memory and failing-read tests preload a library that fails
# chosen allocations or reads into the programs. Under a sanitizer, whose runtime must come first
# and serves every allocation itself, it is not built and the test is skipped.
if(NOT ZK_SANITIZE)
  add_library(zk_failing_allocations MODULE ${CMAKE_CURRENT_LIST_DIR}/failing_allocations/failing_allocations.cpp)
  target_link_libraries(zk_failing_allocations PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(zk_failing_allocations PROPERTIES PREFIX "")
  add_dependencies(test_mudbox_exporter zk_failing_allocations)
  target_compile_definitions(test_mudbox_exporter PRIVATE
    ZK_FAILING_ALLOCATIONS_PATH="$<TARGET_FILE:zk_failing_allocations>")
endif()
