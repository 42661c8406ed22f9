# The archives are built with the tests' archive writer and fixtures (whose
# checks use GoogleTest).
find_package(GTest REQUIRED)
target_sources(bench_alembic_many_objects PRIVATE ${PROJECT_SOURCE_DIR}/tests/alembic_reader/ogawa_builder.cpp
                                                  ${PROJECT_SOURCE_DIR}/tests/alembic_reader/schema_fixtures.cpp
                                                  ${PROJECT_SOURCE_DIR}/tests/alembic_reader/many_quads_archive.cpp
                                                  ${PROJECT_SOURCE_DIR}/tests/alembic_reader/test_data.cpp)
target_link_libraries(bench_alembic_many_objects PRIVATE zk_alembic_reader GTest::gtest)
