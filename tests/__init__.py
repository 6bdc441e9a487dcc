"""The tests as one Python package, so that the benchmarks and the test
modules share their helpers by import: run pytest and the benchmarks
(`/usr/bin/python3 -m bench.NAME`) from the repository's top folder."""
