#!/usr/bin/env bash
# Demo of the registry account commands against a fresh local development site:
# login approved through the site's page (its HTML form, no browser), whoami, search, view.
# Expects dist/vun.mjs to be built (scripts/demo.sh builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/node_modules/.bin:$PATH"

work=$(mktemp -d "${TMPDIR:-/tmp}/vun-demo-XXXXXX")
site_pid=""
login_pid=""
cleanup() {
  [ -n "$login_pid" ] && kill "$login_pid" 2>/dev/null || true
  [ -n "$site_pid" ] && kill "$site_pid" 2>/dev/null || true
  [ -n "$site_pid" ] && wait "$site_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The local development site's own port when it is free, else any free port.
port=25121
if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
  port=$(bun -e 'const s = Bun.serve({ hostname: "127.0.0.1", port: 0, fetch: () => new Response() }); console.log(s.port); s.stop(true)')
fi
site="http://127.0.0.1:$port"
bun devsite/main.ts --data "$work/data" --port "$port" --quiet >"$work/devsite.log" 2>&1 &
site_pid=$!
for _ in $(seq 1 50); do
  curl -s -o /dev/null --max-time 1 "$site/" && break
  sleep 0.1
done
echo "== Local development site at $site (fresh data folder)"
echo

mkdir -p "$work/home" "$work/project" "$work/bin"
# This demo approves the login itself, so the browser opener only notes the address.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod 755 "$work/bin/xdg-open"
export HOME="$work/home" USERPROFILE="$work/home" VUN_REGISTRY="$site" PATH="$work/bin:$PATH"
repo="$PWD"
cd "$work/project"
vun() { bun --no-env-file --config=/dev/null "$repo/dist/vun.mjs" "$@"; }

echo "\$ vun login"
bun --no-env-file --config=/dev/null "$repo/dist/vun.mjs" login >"$work/login.out" 2>&1 &
login_pid=$!
for _ in $(seq 1 100); do
  grep -q '^User code: ' "$work/login.out" && break
  sleep 0.1
done
cat "$work/login.out"
code=$(sed -n 's/^User code: //p' "$work/login.out")
path=$(sed -n 's/^Open https\?:\/\/[^/]*\([^?]*\)?.*/\1/p' "$work/login.out")
echo "   (a person opens the page, reads code $code, names the account \"demo\" and presses Approve;"
echo "    here the page's form is submitted over HTTP)"
page=$(curl -s "$site$path?code=$code")
grep -q "$code" <<<"$page" || { echo "the approval page does not show the code" >&2; exit 1; }
action=$(grep -o '<form method="post" action="[^"]*"' <<<"$page" | sed 's/.*action="//; s/"$//')
curl -s -o /dev/null --fail --data-urlencode "code=$code" --data-urlencode "account=demo" "$site$action"
wait "$login_pid"
login_pid=""
tail -n +3 "$work/login.out"
echo

echo "\$ vun whoami"
vun whoami
echo

echo "   (publishing two versions of a sample package to the site)"
bun -e '
  import { loginToken, publishFixture } from "'"$repo"'/devsite/testing";
  const [site] = process.argv.slice(1);
  const token = await loginToken(site, "demo");
  for (const version of ["1.0.0", "1.1.0"]) {
    await publishFixture(site, token,
      { name: "@demo/hello", version, description: "Says hello", main: "index.js", license: "MIT" },
      { "index.js": "module.exports = () => \"hello\";\n" });
  }
' "$site"
echo

echo "\$ vun search hello"
vun search hello
echo
echo "\$ vun view @demo/hello"
vun view @demo/hello
echo
echo "\$ vun view no-such-package"
vun view no-such-package 2>&1 || echo "(exit code $?)"
echo
echo "\$ vun config"
vun config
echo
echo "\$ vun logout"
vun logout
