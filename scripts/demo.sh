#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/node_modules/.bin:$PATH"
npm run -s build
for args in "--help" "-v" "config"; do
  echo "\$ vun $args"
  bun dist/vun.mjs $args || true
  echo
done

# Registry account commands against a fresh local development site.
bash scripts/demo-registry.sh

# A project session (add, install, audit and fix, publish) against a fresh local development site.
bash scripts/demo-packages.sh
