#!/usr/bin/env bash
# Builds the Windows installer dist/vun.exe: the CLI bundle, the reproducible runtime archive
# and the launcher with both embedded (runtimeAssetSHA256 = that archive's digest).
#   --online   build dist/vun-online.exe instead: no embedded archive, the official digest
#   --wine     build dist/vun-wine.exe instead, for tests under wine only (never shipped): the
#              same launcher embedding a copy of the runtime that wine 8 can run (see
#              scripts/build-runtime-zip.ts --wine) and that copy's digest
#   --cli-version X   with --wine: build dist/vun-wine-X.exe, CLI and launcher both saying
#              version X, the newer release that the update tests under wine install
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
export PATH="$root/node_modules/.bin:$PATH"

variant=release
cli_version=""
while [ $# -gt 0 ]; do
  case "$1" in
    --online) variant=online ;;
    --wine) variant=wine ;;
    --cli-version)
      [[ "${2:-}" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "build-windows: --cli-version needs a version like 1.2.0" >&2; exit 2; }
      cli_version=$2
      shift ;;
    *) echo "build-windows: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$cli_version" ] && [ "$variant" != wine ]; then
  echo "build-windows: --cli-version is for --wine test builds only" >&2
  exit 2
fi

mkdir -p dist
bundle="$root/dist/vun.mjs"
if [ -n "$cli_version" ]; then
  bundle="$root/build/vun-$cli_version.mjs"
  bun scripts/build-cli.ts --outfile "$bundle" --settings "{\"cliVersion\":\"$cli_version\"}"
else
  npm run -s build
fi

build="$root/build/launcher-$variant${cli_version:+-$cli_version}"
case "$variant" in
  release)
    zip="$root/build/bun-windows-x64.zip"
    bun scripts/build-runtime-zip.ts --out "$zip"
    out="dist/vun.exe" ;;
  wine)
    zip="$root/build/bun-windows-x64-wine.zip"
    bun scripts/build-runtime-zip.ts --wine --out "$zip"
    out="dist/vun-wine${cli_version:+-$cli_version}.exe" ;;
  online)
    zip=""
    out="dist/vun-online.exe" ;;
esac

cmake -S launcher -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/launcher/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVUN_BUILD_RELEASE=ON -DVUN_BUILD_TESTS=OFF \
  -DVUN_CLI_BUNDLE="$bundle" -DVUN_RUNTIME_ZIP="$zip" -DVUN_RUNTIME_SHA256= \
  -DVUN_CLI_VERSION_OVERRIDE="$cli_version" >/dev/null
ninja -C "$build" vun
x86_64-w64-mingw32-strip -o "$out.tmp" "$build/bin/vun.exe"
mv -f "$out.tmp" "$out"
echo "built $out ($(stat -c %s "$out") bytes)"
