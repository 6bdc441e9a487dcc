"""Benchmarks, run by hand as modules from the repository's top folder
(`/usr/bin/python3 -m bench.copy_bench ...`), so that they import the tests'
helpers from the package `tests`."""
