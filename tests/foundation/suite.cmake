# test_foundation: every .cpp of this folder and its rooms, plus plug-in libraries that the
# plug-in manager tests load from their own folder. Its strdup fails on request too
# (files/failing_name_copies.h).
set(zk_test_plugin_dir ${CMAKE_CURRENT_BINARY_DIR}/foundation_plugins)
set(zk_test_plugin_names "" )
foreach(kind 1 2 3 4 5 6)
  set(name zk_test_foundation_plugin${kind})
  add_library(${name} MODULE ${CMAKE_CURRENT_LIST_DIR}/plugins/test_plugin_library.cpp)
  target_compile_definitions(${name} PRIVATE ZK_TEST_PLUGIN_KIND=${kind})
  target_link_libraries(${name} PRIVATE zk_foundation)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden PREFIX ""
    OUTPUT_NAME zkp${kind} LIBRARY_OUTPUT_DIRECTORY ${zk_test_plugin_dir})
  list(APPEND zk_test_plugin_names ${name})
endforeach()

file(GLOB_RECURSE foundation_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER foundation_test_sources EXCLUDE REGEX "/test_plugin_library\\.cpp$|/helper/")
add_executable(test_foundation ${foundation_test_sources})
target_link_libraries(test_foundation PRIVATE zk_foundation GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
# With the allocations that fail on request (tests/failing_allocations.h), for
# the runs where memory runs out.
zk_fail_allocations(test_foundation)
# With its closes watched (tests/watched_closes.h), for the tests of what
# hands descriptors on and closes them.
zk_watch_closes(test_foundation)
add_dependencies(test_foundation ${zk_test_plugin_names})
target_compile_definitions(test_foundation PRIVATE
  ZK_TESTDATA_DIR="${ZK_SHARED_DIR}/testdata"
  ZK_TEST_PLUGIN_DIR="${zk_test_plugin_dir}/")
# The interrupt clean-up tests signal a program of their own, never a fork of
# the test runner.
# The helper can make its temporary files through a second copy of the
# library in a module of its own, built as the exporter plug-in is (its copy
# of the foundation hidden from the program that loads it).
add_executable(zk_interrupt_helper ${CMAKE_CURRENT_LIST_DIR}/process/helper/interrupt_helper.cpp)
target_link_libraries(zk_interrupt_helper PRIVATE zk_foundation ${CMAKE_DL_LIBS})
zk_fail_allocations(zk_interrupt_helper)
add_library(zk_interrupt_maker MODULE ${CMAKE_CURRENT_LIST_DIR}/process/helper/temporary_maker.cpp)
target_link_libraries(zk_interrupt_maker PRIVATE zk_foundation)
target_link_options(zk_interrupt_maker PRIVATE "LINKER:--exclude-libs,ALL")
set_target_properties(zk_interrupt_maker PROPERTIES PREFIX ""
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
add_dependencies(test_foundation zk_interrupt_helper zk_interrupt_maker)
target_compile_definitions(test_foundation PRIVATE ZK_INTERRUPT_HELPER_PATH="$<TARGET_FILE:zk_interrupt_helper>"
  ZK_INTERRUPT_MAKER_PATH="$<TARGET_FILE:zk_interrupt_maker>")

gtest_discover_tests(test_foundation DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
