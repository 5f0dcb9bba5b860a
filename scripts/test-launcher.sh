#!/usr/bin/env bash
# Builds the launcher's test variants with the mingw toolchain and runs its tests under wine,
# in a wine prefix of its own inside the build folder.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export PATH="$root/node_modules/.bin:$PATH"
build="$root/build/launcher-test"
mkdir -p "$build"

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "test-launcher: creating wine prefix"
  wineboot -i >/dev/null 2>&1 || true
fi

# The release launcher with the runtime copy that wine can run, for the real-runtime tests.
bash scripts/build-windows.sh --wine || exit 1

if [ ! -f "$build/build.ninja" ]; then
  cmake -S launcher -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/launcher/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVUN_BUILD_RELEASE=OFF -DVUN_BUILD_TESTS=ON >/dev/null || exit 1
fi
ninja -C "$build" || exit 1

# One wine server for the whole run keeps every test's start quick. Its background services
# start with the first program; start them here, away from ctest's pipes, which they would
# otherwise hold open (ctest then waits for the first test until its time-out).
wineserver -p 60 >/dev/null 2>&1 </dev/null || true
# No debugger: a crashing program ends at once with its exception code instead of waiting in
# wine's debugger until a time limit. And the system DLLs the runtime copy needs that wine
# lacks (launcher/tests/wine_*.cpp).
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d false /f \
  >/dev/null 2>&1 </dev/null || { echo "test-launcher: cannot switch off wine's debugger" >&2; exit 1; }
cp -f "$build"/bin/wine-system32/*.dll "$WINEPREFIX/drive_c/windows/system32/" || exit 1

# A local registry for the tests that install a package, on a free port, seeded by the script.
site_out="$build/devsite.out"
exec 3> >(exec bun tests/support/windows-devsite.ts >"$site_out" 2>&1)
site_pid=$!
for _ in $(seq 1 100); do grep -q '^http' "$site_out" 2>/dev/null && break; sleep 0.1; done
VUN_TEST_DEVSITE=$(grep -m1 '^http' "$site_out") || { echo "test-launcher: devsite did not start" >&2; cat "$site_out" >&2; exit 1; }
export VUN_TEST_DEVSITE

cd "$build" && ctest --output-on-failure -j "${VUN_TEST_JOBS:-1}"
status=$?
exec 3>&-
wait "$site_pid" 2>/dev/null
wineserver -k >/dev/null 2>&1 || true
exit $status
