#!/usr/bin/env bash
# Builds the launcher's test variants with the mingw toolchain and runs its tests under wine,
# in a wine prefix of its own inside the build folder.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build="$root/build/launcher-test"
mkdir -p "$build"

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-launcher: creating wine prefix"
  wineboot -i >/dev/null 2>&1 || true
fi

# The release executable, for its smoke test with the real runtime.
bash scripts/build-windows.sh || exit 1

if [ ! -f "$build/build.ninja" ]; then
  cmake -S launcher -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/launcher/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVUN_BUILD_RELEASE=OFF -DVUN_BUILD_TESTS=ON >/dev/null || exit 1
fi
ninja -C "$build" || exit 1

# One wine server for the whole run keeps every test's start quick. Its background services
# start with the first program; start them here, away from ctest's pipes, which they would
# otherwise hold open (ctest then waits for the first test until its time-out).
wineserver -p 60 >/dev/null 2>&1 </dev/null || true
wine cmd.exe /c exit >/dev/null 2>&1 </dev/null || true

cd "$build" && ctest --output-on-failure --timeout 300 -j "${VUN_TEST_JOBS:-1}"
status=$?
wineserver -k >/dev/null 2>&1 || true
exit $status
