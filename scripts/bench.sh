#!/usr/bin/env bash
# Builds the bundle and runs every benchmark in bench/ (bench/*.ts on the runtime,
# bench/*.sh with bash). Benchmarks print figures and ratios; none passes or fails.
set -uo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/node_modules/.bin:$PATH"
npm run -s build || exit 1
status=0
shopt -s nullglob
for script in bench/*.ts bench/*.sh; do
  echo "== $script"
  case "$script" in
    *.ts) bun "$script" || status=1 ;;
    *.sh) bash "$script" || status=1 ;;
  esac
  echo
done
exit $status
