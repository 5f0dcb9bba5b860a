#!/usr/bin/env bash
# Launcher benchmarks under wine (figures and ratios, never pass/fail):
#  1. preparation time of the common launch (marker check, payload compare, shim check) with a
#     1 MiB payload, as the benchmark build measures it inside the executable (goal < 2 ms);
#  2. first-run provisioning from the embedded archive (digest, inflate, copy) against `unzip -o`
#     of the same archive, in one run, as a ratio (goal <= 1.2x);
#  3. five first starts at once: the runtime step of the one that provisions and of the four that
#     wait for it (what a waiter pays beyond a single first start);
#  4. the installed `vun --version` against the bare runtime's `-e 0`, with the runtime copy that
#     wine can run, as a ratio (goal <= 1.2x).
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
ninja -C "$build" vun_bench_fake vun_bench_real wine_bcryptprimitives wine_vunadv32 >/dev/null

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

echo "== five first starts at once, real runtime archive (each one's runtime step, inside vun.exe)"
clean
logs=()
for i in 1 2 3 4 5; do
  logs+=("$out/parallel-$i.err")
  timeout 600 wine "$build/bin/vun-bench-real.exe" --version >/dev/null 2>"$out/parallel-$i.err" </dev/null &
done
wait
steps=()
for f in "${logs[@]}"; do steps+=("$(grep vun-bench "$f" | field runtime)"); done
sorted=$(printf '%s\n' "${steps[@]}" | sort -n)
printf 'runtime step per start, us: %s\n' "$(echo $sorted)"
printf 'a single first start (above): %s us; the slowest of five at once: %s us (%s)\n' "$pv" "$(echo "$sorted" | tail -1)" \
  "$(awk -v a="$(echo "$sorted" | tail -1)" -v b="$pv" 'BEGIN {printf "%.2fx", a / b}')"

echo "== installed vun --version against the bare runtime's -e 0 ($runs runs each, alternating)"
bash scripts/build-windows.sh --wine >/dev/null
# What the runtime copy needs of the prefix: the stand-in system DLLs, and no debugger.
cp -f "$build"/bin/wine-system32/*.dll "$WINEPREFIX/drive_c/windows/system32/"
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d false /f \
  >/dev/null 2>&1 </dev/null || true
clean
timeout 300 wine dist/vun-wine.exe /S >/dev/null 2>&1 </dev/null || true
installed="$local_dir/Programs/VUN/vun.exe" runtime="$local_dir/Programs/VUN/runtime/vun-runtime.exe"
[ -f "$installed" ] && [ -f "$runtime" ] || { echo "setup of dist/vun-wine.exe failed" >&2; exit 1; }
timed() { local s e; s=$(date +%s%N); timeout 60 wine "$@" >/dev/null 2>&1 </dev/null || true; e=$(date +%s%N); echo $(( (e - s) / 1000000 )); }
timed "$installed" --version >/dev/null  # warm the caches
vun_ms=() bare_ms=()
for _ in $(seq "$runs"); do
  vun_ms+=("$(timed "$installed" --version)") bare_ms+=("$(timed "$runtime" -e 0)")
done
vm=$(printf '%s\n' "${vun_ms[@]}" | median) bm=$(printf '%s\n' "${bare_ms[@]}" | median)
printf 'vun --version median %s ms, vun-runtime -e 0 median %s ms: ratio %s (goal <= 1.2)\n' "$vm" "$bm" \
  "$(awk -v a="$vm" -v b="$bm" 'BEGIN {printf "%.2f", a / b}')"
