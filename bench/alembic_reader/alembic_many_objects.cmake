# The archives are built with the tests' archive writer.
zk_bench_uses_archive_writer(bench_alembic_many_objects)
