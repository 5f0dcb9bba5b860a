#!/usr/bin/env bash
# Demo of a project session against a fresh local development site: init, add, install,
# the audit report and its fix, publish, and installing the published package elsewhere.
# The advisory lookup goes to a local stand-in of the public advisory service (a demo
# build of the CLI points at it), which knows one advisory for the demo's left-util@1.0.0.
# Expects to be run from scripts/demo.sh (or on its own: it builds what it needs).
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PWD/node_modules/.bin:$PATH"
repo=$PWD

work=$(mktemp -d "${TMPDIR:-/tmp}/vun-demo-pkg-XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { bun -e 'const s = Bun.serve({ hostname: "127.0.0.1", port: 0, fetch: () => new Response() }); console.log(s.port); s.stop(true)'; }
wait_up() { for _ in $(seq 1 50); do curl -s -o /dev/null --max-time 1 "$1" && return 0; sleep 0.1; done; return 1; }

site_port=$(free_port)
site="http://127.0.0.1:$site_port"
bun devsite/main.ts --data "$work/data" --port "$site_port" --quiet >"$work/devsite.log" 2>&1 &
pids+=($!)
wait_up "$site/"

adv_port=$(free_port)
bun -e '
  import { advisory, startAdvisoryService } from "'"$repo"'/tests/support/advisory-service";
  const s = await startAdvisoryService({ "left-util": [advisory({ title: "Prototype pollution", severity: "high", vulnerable_versions: "<1.0.1" })] });
  await Bun.write(process.argv[1], s.url);
  setInterval(() => {}, 1 << 30);
' "$work/advisories.url" >"$work/advisories.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$work/advisories.url" ] && break; sleep 0.1; done
advisories=$(cat "$work/advisories.url")

bun scripts/build-cli.ts --outfile "$work/vun.mjs" --settings "{\"publicNpmRegistry\":\"$advisories\"}" >/dev/null
echo "== Package session against $site (fresh data folder; advisories from a local stand-in)"
echo

mkdir -p "$work/home" "$work/app" "$work/hello" "$work/other"
token=$(bun -e '
  import { loginToken, publishFixture } from "'"$repo"'/devsite/testing";
  const site = process.argv[1];
  const token = await loginToken(site, "demo");
  for (const version of ["1.0.0", "1.0.1", "1.1.0"])
    await publishFixture(site, token, { name: "left-util", version, main: "index.js" }, { "index.js": `module.exports = "left-util ${version}";\n` });
  await publishFixture(site, token, { name: "@demo/greeting", version: "2.0.0", main: "index.js", dependencies: { "left-util": "^1.0.0" } },
    { "index.js": "module.exports = (n) => `hello, ${n}`;\n" });
  console.log(token);
' "$site")
printf '{\n  "registry": "%s",\n  "token": "%s"\n}' "$site" "$token" >"$work/home/.vunrc"
chmod 600 "$work/home/.vunrc"
echo "   (published left-util 1.0.0, 1.0.1, 1.1.0 and @demo/greeting 2.0.0 to the site; logged in as demo)"
echo

# The runtime the repository pins stands in for the managed one that vun.exe provides.
export HOME="$work/home" USERPROFILE="$work/home" VUN_RUNTIME="$repo/node_modules/.bin/bun" VUN_RUNTIME_DIR="$work/runtime"
unset VUN_REGISTRY VUN_TOKEN
vun() { bun --no-env-file --config=/dev/null "$work/vun.mjs" "$@"; }
step() { echo "\$ vun $*"; vun "$@" || echo "(exit code $?)"; echo; }

cd "$work/app"
step init
step add left-util@1.0.0 @demo/greeting
echo "\$ cat vun-lock.yaml"; cat vun-lock.yaml; echo
rm -rf node_modules
step install
step audit
step audit fix --force
echo "\$ cat package.json"; cat package.json; echo

cd "$work/hello"
printf '{\n  "name": "@demo/hello",\n  "version": "1.0.0",\n  "main": "index.js"\n}\n' >package.json
printf 'module.exports = "hello from the demo";\n' >index.js
printf '# @demo/hello\n\nSays hello.\n' >README.md
echo "   (in a second folder: a package of our own)"
step publish

cd "$work/other"
echo "   (and in a third folder, installing it)"
step add @demo/hello
echo "\$ vun -e 'console.log(require(\"@demo/hello\"))'   (runtime, forwarded)"
vun -e 'console.log(require("@demo/hello"))'
