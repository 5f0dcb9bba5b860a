#!/usr/bin/env bash
# Builds the Windows installer dist/vun.exe: the CLI bundle, the reproducible runtime archive
# and the launcher with both embedded (runtimeAssetSHA256 = that archive's digest).
#   --online   build dist/vun-online.exe instead: no embedded archive, the official digest
#   --wine     build dist/vun-wine.exe instead, for tests under wine only (never shipped): the
#              same launcher embedding a copy of the runtime that wine 8 can run (see
#              scripts/build-runtime-zip.ts --wine) and that copy's digest
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export PATH="$root/node_modules/.bin:$PATH"

variant=release
for arg in "$@"; do
  case "$arg" in
    --online) variant=online ;;
    --wine) variant=wine ;;
    *) echo "build-windows: unknown option $arg" >&2; exit 2 ;;
  esac
done

npm run -s build
mkdir -p dist

build="$root/build/launcher-$variant"
case "$variant" in
  release)
    zip="$root/build/bun-windows-x64.zip"
    bun scripts/build-runtime-zip.ts --out "$zip"
    out="dist/vun.exe" ;;
  wine)
    zip="$root/build/bun-windows-x64-wine.zip"
    bun scripts/build-runtime-zip.ts --wine --out "$zip"
    out="dist/vun-wine.exe" ;;
  online)
    zip=""
    out="dist/vun-online.exe" ;;
esac

cmake -S launcher -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/launcher/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVUN_BUILD_RELEASE=ON -DVUN_BUILD_TESTS=OFF \
  -DVUN_CLI_BUNDLE="$root/dist/vun.mjs" -DVUN_RUNTIME_ZIP="$zip" -DVUN_RUNTIME_SHA256= >/dev/null
ninja -C "$build" vun
x86_64-w64-mingw32-strip -o "$out.tmp" "$build/bin/vun.exe"
mv -f "$out.tmp" "$out"
echo "built $out ($(stat -c %s "$out") bytes)"
