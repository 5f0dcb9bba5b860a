#!/usr/bin/env bash
# Builds what the suites need and runs every suite: CLI, devsite and end-to-end
# tests on the real runtime, then the launcher's tests under wine.
set -uo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/node_modules/.bin:$PATH"
mkdir -p .artifacts

npm run -s build || exit 1

passed=0 failed=0 skipped=0 status=0
count() { grep -E "^ *[0-9]+ $1\$" "$2" | tail -1 | grep -oE '[0-9]+'; }

# Paths begin with "./": a bare word is a file-name filter, and the runtime would then
# walk the whole tree, including wine prefixes whose z: drive is /.
bun test --timeout 60000 ./cli/test ./devsite ./tests/e2e 2>&1 | tee .artifacts/bun-test.log
[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
p=$(count pass .artifacts/bun-test.log) f=$(count fail .artifacts/bun-test.log) s=$(count skip .artifacts/bun-test.log)
passed=$((passed + ${p:-0})) failed=$((failed + ${f:-0})) skipped=$((skipped + ${s:-0}))

if [ -f scripts/test-launcher.sh ]; then
  # A virtual display lets wine make windows, so the environment-change broadcast is checked too.
  display=()
  command -v xvfb-run >/dev/null && display=(xvfb-run -a)
  "${display[@]}" bash scripts/test-launcher.sh 2>&1 | tee .artifacts/launcher-test.log
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' .artifacts/launcher-test.log | tail -1)
  if [ -n "$line" ]; then
    f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/')
    t=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/')
    # ctest counts skipped tests among the passed ones and lists them as "(Skipped)".
    s=$(grep -cE '^ *[0-9]+ - .* \(Skipped\)$' .artifacts/launcher-test.log)
    passed=$((passed + t - f - s)) failed=$((failed + f)) skipped=$((skipped + s))
  else
    status=1
  fi
fi

[ "$failed" -eq 0 ] || status=1
echo "all suites: $passed passed, $failed failed, $skipped skipped"
exit $status
