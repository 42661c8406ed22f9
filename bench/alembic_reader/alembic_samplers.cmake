# The sampler benchmark builds its archive in memory with the tests' archive
# writer.
target_sources(bench_alembic_samplers PRIVATE ${PROJECT_SOURCE_DIR}/tests/alembic_reader/ogawa_builder.cpp)
target_link_libraries(bench_alembic_samplers PRIVATE zk_alembic_reader)
