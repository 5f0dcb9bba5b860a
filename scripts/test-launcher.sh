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

# The release launcher with the runtime copy that wine can run, for the real-runtime tests,
# and the same at a newer version, the release the update test installs.
bash scripts/build-windows.sh --wine || exit 1
bash scripts/build-windows.sh --wine --cli-version 1.2.0 || exit 1

# Both signed with a throw-away certificate made for this run (a), the newer one also with
# another (b): the update takes only a build from the installed one's signer.
signed="$build/signed"
rm -rf "$signed" && mkdir -p "$signed" || exit 1
for cert in a b; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=VUN wine test signer $cert" \
    -keyout "$signed/$cert.key" -out "$signed/$cert.crt" >/dev/null 2>&1 || { echo "test-launcher: openssl failed" >&2; exit 1; }
done
sign() {
  osslsigncode sign -certs "$signed/$1.crt" -key "$signed/$1.key" -h sha256 -in "$2" -out "$signed/$3" >/dev/null ||
    { echo "test-launcher: signing $2 failed" >&2; exit 1; }
}
sign a dist/vun-wine.exe vun-wine-a.exe
sign a dist/vun-wine-1.2.0.exe vun-wine-1.2.0-a.exe
sign b dist/vun-wine-1.2.0.exe vun-wine-1.2.0-b.exe
rm -f "$signed"/*.key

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

# A local registry for the tests that install a package, on a free port, seeded by the script,
# with a download area the update test puts its release into.
site_out="$build/devsite.out"
rm -rf "$build/downloads" && mkdir -p "$build/downloads" || exit 1
exec 3> >(exec bun tests/support/windows-devsite.ts "$build/downloads" >"$site_out" 2>&1)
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
