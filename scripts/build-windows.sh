#!/usr/bin/env bash
# Builds the Windows installer dist/vun.exe: the CLI bundle, the reproducible runtime archive
# and the launcher with both embedded (runtimeAssetSHA256 = that archive's digest).
#   --online   build dist/vun-online.exe instead: no embedded archive, the official digest
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export PATH="$root/node_modules/.bin:$PATH"

online=0
for arg in "$@"; do
  case "$arg" in
    --online) online=1 ;;
    *) echo "build-windows: unknown option $arg" >&2; exit 2 ;;
  esac
done

npm run -s build
mkdir -p dist

if [ "$online" = 1 ]; then
  build="$root/build/launcher-online"
  zip=""
  out="dist/vun-online.exe"
else
  build="$root/build/launcher-release"
  zip="$root/build/bun-windows-x64.zip"
  bun scripts/build-runtime-zip.ts --out "$zip"
  out="dist/vun.exe"
fi

cmake -S launcher -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/launcher/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVUN_BUILD_RELEASE=ON -DVUN_BUILD_TESTS=OFF \
  -DVUN_CLI_BUNDLE="$root/dist/vun.mjs" -DVUN_RUNTIME_ZIP="$zip" -DVUN_RUNTIME_SHA256= >/dev/null
ninja -C "$build" vun
x86_64-w64-mingw32-strip -o "$out.tmp" "$build/bin/vun.exe"
mv -f "$out.tmp" "$out"
echo "built $out ($(stat -c %s "$out") bytes)"
