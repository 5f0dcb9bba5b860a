#!/usr/bin/env bash
# A VUN session on the real runtime, with a throw-away HOME and project folder.
# Each part of the product adds a section at the end: `section "Title"`, then `vun ...` lines,
# or a script of its own run with `own_script scripts/demo-<part>.sh` (in the caller's environment).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
export PATH="$ROOT/node_modules/.bin:$PATH"
npm run -s build

ORIG_HOME="$HOME"
DEMO_DIR="$(mktemp -d "${TMPDIR:-/tmp}/vun-demo-XXXXXX")"
DEMO_PROJECT="$DEMO_DIR/project"
mkdir -p "$DEMO_DIR/home" "$DEMO_PROJECT"
cleanup() { rm -rf "$DEMO_DIR"; }
trap cleanup EXIT
export HOME="$DEMO_DIR/home" USERPROFILE="$DEMO_DIR/home"
export VUN_RUNTIME="$ROOT/node_modules/.bin/bun" VUN_RUNTIME_DIR="$DEMO_DIR/runtime"
unset VUN_REGISTRY VUN_TOKEN NO_COLOR FORCE_COLOR
cd "$DEMO_PROJECT"

own_script() {
  (cd "$ROOT" && HOME="$ORIG_HOME" USERPROFILE="$ORIG_HOME" && unset VUN_RUNTIME VUN_RUNTIME_DIR && bash "$@")
}
section() { printf '\n== %s\n' "$*"; }
# Runs the bundled CLI as a user would type `vun ...`; a failing command is shown, not fatal.
vun() {
  printf '\n$ vun %s\n' "$*"
  local rc=0
  bun --no-env-file --config=/dev/null "$ROOT/dist/vun.mjs" "$@" || rc=$?
  [ "$rc" -eq 0 ] || printf '(exit %d)\n' "$rc"
}

section "The CLI on the managed runtime"
vun --help
vun -v
vun config

section "Registry account commands against a fresh local development site"
own_script scripts/demo-registry.sh

section "A project session (add, install, audit and fix, publish) against a fresh local development site"
own_script scripts/demo-packages.sh
