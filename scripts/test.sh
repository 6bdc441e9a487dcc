#!/usr/bin/env bash
# Every test: installs what is missing, builds the program four ways (normal,
# under AddressSanitizer and UndefinedBehaviorSanitizer, and the self-contained
# release way for x86-64 and, cross-built, for arm64), runs the unit tests in
# the first two and the end-to-end tests against the reference service with the
# release-way programs, the arm64 ones under qemu-user. Where MinGW-w64 and wine
# are installed (setup.sh installs them), the program is cross-built for
# Windows too, as a test build whose unit tests run under wine and as the
# release program, and the end-to-end tests get both.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

jobs=$(nproc)
configure() { mkdir -p "$1"; cmake -S . -B "$1" -G Ninja "${@:2}" > "$1/configure.log" || { cat "$1/configure.log"; exit 1; }; }

# The normal program. try.sh builds in build-try/; a build folder that an
# older try.sh left here with a test port gets the normal program again.
configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TEST_PORT=
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

configure build-sanitize -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

# Every fuzz target for a few seconds, all at once: a crash or a hang fails.
./scripts/fuzz.sh --seconds 5

configure build-release-test -DCMAKE_BUILD_TYPE=Release -DTARNWICK_RELEASE=ON
cmake --build build-release-test -j "$jobs" --target tarnwick tarnwick-e2e tarnwick-tls

# The same for arm64, cross-built; the end-to-end tests run it under qemu-user.
configure build-release-arm64-test -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=Release -DTARNWICK_RELEASE=ON
cmake --build build-release-arm64-test -j "$jobs" --target tarnwick tarnwick-e2e tarnwick-tls

# Windows on x86-64, cross-built: the test build (tarnwick.exe and the
# test-port tarnwick-e2e.exe) with its unit tests under wine, and the release
# program.
windows=()
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
  configure build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake -DCMAKE_BUILD_TYPE=Release
  cmake --build build-windows -j "$jobs"
  ctest --test-dir build-windows --output-on-failure -j "$jobs"
  configure build-release-windows-test -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake \
    -DCMAKE_BUILD_TYPE=Release -DTARNWICK_RELEASE=ON -DBUILD_TESTING=OFF
  cmake --build build-release-windows-test -j "$jobs" --target tarnwick
  windows=(TARNWICK_WINDOWS_BUILD="$PWD/build-windows" TARNWICK_WINDOWS_RELEASE_BUILD="$PWD/build-release-windows-test")
else
  echo "test: Windows: not built (x86_64-w64-mingw32-g++-posix or wine is missing)"
fi

./tests/e2e/browser/install.sh
env "${windows[@]}" \
  TARNWICK_BUILD="$PWD/build-release-test" TARNWICK_RELEASE_BUILD="$PWD/build-release-test" TARNWICK_NORMAL_BUILD="$PWD/build" \
  TARNWICK_ARM64_BUILD="$PWD/build-release-arm64-test" /usr/bin/python3 -m pytest tests/e2e reference/tests -q -p no:cacheprovider

# On request, the end-to-end suite once more with the sanitizer programs;
# always, the hostile SSH server's cases that do not wait out a deadline:
# a memory error or a leak that a release program survives shows there.
cmake --build build-sanitize -j "$jobs" --target tarnwick tarnwick-e2e tarnwick-tls
if [ "${TARNWICK_E2E_SANITIZE:-0}" = 1 ]; then
  ASAN_OPTIONS=detect_leaks=1 TARNWICK_BUILD="$PWD/build-sanitize" TARNWICK_NORMAL_BUILD="$PWD/build" \
    /usr/bin/python3 -m pytest tests/e2e -q -p no:cacheprovider --deselect tests/e2e/test_release.py \
    --deselect tests/e2e/test_release_arm64.py
else
  ASAN_OPTIONS=detect_leaks=1 TARNWICK_BUILD="$PWD/build-sanitize" TARNWICK_NORMAL_BUILD="$PWD/build" \
    /usr/bin/python3 -m pytest tests/e2e/test_hostile_ssh.py -q -p no:cacheprovider -m "not slow"
fi
