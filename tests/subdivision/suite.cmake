# test_subdivision: every .cpp of this folder, with the test-only operator new
# that fails on request (tests/failing_allocations.h) for the runs where
# memory runs out.
if(TARGET zk_subdivision)
  zk_add_test_suite(subdivision DEPS zk_subdivision)
  target_sources(test_subdivision PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../failing_allocations.cpp)
  target_link_libraries(test_subdivision PRIVATE ${CMAKE_DL_LIBS})
endif()
