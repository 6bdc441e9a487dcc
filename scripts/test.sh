#!/usr/bin/env bash
# Every test: installs what is missing, builds the program and its sanitizer
# twin, runs the unit tests in both and the end-to-end tests against the
# reference service.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

./tests/e2e/browser/install.sh
TARNWICK_BUILD="$PWD/build" /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider
