// Bundles the CLI into one file for the runtime, with the build settings baked in.
// Usage: bun scripts/build-cli.ts [--outfile F] [--settings JSON]
// --settings merges over build-settings.json (test builds point addresses at loopback).
import { parseArgs } from "node:util";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const root = join(import.meta.dir, "..");
const { values } = parseArgs({
  options: { outfile: { type: "string" }, settings: { type: "string" } },
});

const settings = {
  ...JSON.parse(readFileSync(join(root, "build-settings.json"), "utf8")),
  ...(values.settings ? JSON.parse(values.settings) : {}),
};
const outfile = values.outfile ?? join(root, "dist", "vun.mjs");

const define = {
  __VUN_SETTINGS__: JSON.stringify(settings),
  __VUN_CLI_VERSION__: JSON.stringify(settings.cliVersion),
};

function fail(result: Awaited<ReturnType<typeof Bun.build>>): never {
  for (const log of result.logs) console.error(log);
  process.exit(1);
}

// Two stages keep start-up cheap. The CLI itself (index and everything it uses) is built
// as CommonJS text, which start.ts carries as a string constant and compiles only when a
// command needs it; `vun --version` then costs the runtime little more than an empty file.
const body = await Bun.build({
  entrypoints: [join(root, "cli", "src", "index.ts")],
  target: "bun",
  format: "cjs",
  minify: true,
  define,
});
if (!body.success) fail(body);

const result = await Bun.build({
  entrypoints: [join(root, "cli", "src", "start.ts")],
  target: "bun",
  format: "esm",
  minify: { syntax: true, whitespace: true },
  define: { ...define, __VUN_CLI_BODY__: JSON.stringify(await body.outputs[0]!.text()) },
});
if (!result.success) fail(result);
await Bun.write(outfile, result.outputs[0]);
console.log(`built ${outfile}`);
