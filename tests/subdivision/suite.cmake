# test_subdivision: every .cpp of this folder, with the allocations that fail
# on request (tests/failing_allocations.h: operator new and the large
# blocks of the refined arrays and written channels) for the runs where
# memory runs out.
if(TARGET zk_subdivision)
  zk_add_test_suite(subdivision DEPS zk_subdivision)
  zk_fail_allocations(test_subdivision)
endif()
