#!/usr/bin/env bash
# Launcher benchmarks under wine (figures and ratios, never pass/fail):
#  1. preparation time of the common launch (marker check, payload compare, shim check) with a
#     1 MiB payload, as the benchmark build measures it inside the executable (goal < 2 ms);
#  2. first-run provisioning from the embedded archive (digest, inflate, copy) against `unzip -o`
#     of the same archive, in one run, as a ratio (goal <= 1.2x).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build="$root/build/launcher-bench"
runs=${VUN_BENCH_RUNS:-30}
export PATH="$root/node_modules/.bin:$PATH"

zip="$root/build/bun-windows-x64.zip"
bun scripts/build-runtime-zip.ts --out "$zip" >/dev/null
cmake -S launcher -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/launcher/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DVUN_BUILD_RELEASE=OFF -DVUN_BUILD_TESTS=OFF -DVUN_BUILD_BENCH=ON \
  -DVUN_RUNTIME_ZIP="$zip" >/dev/null
ninja -C "$build" vun_bench_fake vun_bench_real >/dev/null

export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1 </dev/null || true
wineserver -p 120 >/dev/null 2>&1 </dev/null || true
# Output goes to a file: wine's background services may keep a pipe open after the program ends.
errlog=$(mktemp)
bench() { wine "$@" >/dev/null 2>"$errlog" </dev/null || true; grep vun-bench "$errlog" || true; }
local_dir="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local"
[ -d "$local_dir" ] || local_dir="$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local | grep -v /Public/ | head -1)"
clean() { rm -rf "$local_dir/Programs/VUN" "$local_dir/vun"; }
field() { sed -nE "s/.*vun-bench: .*$1=([0-9]+).*/\1/p" | tail -1; }
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2 ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2)}'; }

echo "== common launch, 1 MiB payload, fake runtime ($runs runs, measured inside vun.exe)"
clean
bench "$build/bin/vun-bench-fake.exe" warmup >/dev/null
prep=() rt=() cli=() shim=()
for _ in $(seq "$runs"); do
  line=$(bench "$build/bin/vun-bench-fake.exe" run)
  prep+=("$(echo "$line" | field prepare)") rt+=("$(echo "$line" | field runtime)")
  cli+=("$(echo "$line" | field cli)") shim+=("$(echo "$line" | field shim)")
done
p=$(printf '%s\n' "${prep[@]}" | median)
printf 'prepare median %s us (runtime check %s us, shim %s us, payload compare %s us); goal < 2000 us: %s\n' \
  "$p" "$(printf '%s\n' "${rt[@]}" | median)" "$(printf '%s\n' "${shim[@]}" | median)" \
  "$(printf '%s\n' "${cli[@]}" | median)" "$(awk -v p="$p" 'BEGIN {printf "%.2fx of the budget", p / 2000}')"
clean

echo "== first-run provisioning of the real runtime ($(stat -c %s "$zip") byte archive) vs unzip -o"
out=$(mktemp -d)
trap 'rm -rf "$out" "$errlog"; clean' EXIT
prov=() unz=()
for i in 1 2 3; do
  clean
  line=$(bench "$build/bin/vun-bench-real.exe" --version)
  prov+=("$(echo "$line" | field runtime)")
  rm -rf "$out"/*
  s=$(date +%s%N); unzip -o -q "$zip" -d "$out"; e=$(date +%s%N)
  unz+=("$(( (e - s) / 1000 ))")
done
pv=$(printf '%s\n' "${prov[@]}" | median) uz=$(printf '%s\n' "${unz[@]}" | median)
printf 'provisioning median %s us (in vun.exe under wine), unzip -o median %s us (native): ratio %s (goal <= 1.2)\n' \
  "$pv" "$uz" "$(awk -v a="$pv" -v b="$uz" 'BEGIN {printf "%.2f", a / b}')"
