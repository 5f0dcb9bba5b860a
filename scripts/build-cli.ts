// Bundles the CLI into one file for the runtime, with the build settings baked in.
// Usage: bun scripts/build-cli.ts [--outfile F] [--settings JSON]
// --settings merges over build-settings.json (test builds point addresses at loopback).
import type { BunPlugin } from "bun";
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

/**
 * commander loads child_process, fs, path and util when it loads, for subcommands kept
 * in separate executables and for help layout; together they cost a start more than
 * the rest of a command. Its imports of them become loads on first use.
 */
const LAZY_COMMANDER_IMPORTS: Record<string, string> = {
  "import childProcess from 'node:child_process';": `const childProcess = lazyModule(() => require("node:child_process"));`,
  "import path from 'node:path';": `const path = lazyModule(() => require("node:path"));`,
  "import fs from 'node:fs';": `const fs = lazyModule(() => require("node:fs"));`,
  "import { stripVTControlCharacters } from 'node:util';": `const stripVTControlCharacters = (text) => require("node:util").stripVTControlCharacters(text);`,
};

const lazyCommanderBuiltins: BunPlugin = {
  name: "lazy-commander-builtins",
  setup(build) {
    build.onLoad({ filter: /[\\/]commander[\\/]lib[\\/](command|help)\.js$/ }, async ({ path }) => {
      let text = await Bun.file(path).text();
      let replaced = 0;
      for (const [line, lazy] of Object.entries(LAZY_COMMANDER_IMPORTS)) {
        if (!text.includes(line)) continue;
        text = text.replace(line, lazy);
        replaced += 1;
      }
      // A commander release that imports them differently must not slip through unnoticed.
      if (replaced === 0) throw new Error(`${path}: none of the expected builtin imports found`);
      const helper = JSON.stringify(join(root, "cli", "src", "lazyModule.ts"));
      return { contents: `import { lazyModule } from ${helper};\n${text}`, loader: "js" };
    });
  },
};

const define = {
  __VUN_SETTINGS__: JSON.stringify(settings),
  __VUN_CLI_VERSION__: JSON.stringify(settings.cliVersion),
};

function fail(result: Awaited<ReturnType<typeof Bun.build>>): never {
  for (const log of result.logs) console.error(log);
  process.exit(1);
}

// Two stages keep start-up cheap. The CLI itself (index and everything it uses) is built
// as CommonJS, whose modules are set up on first use, so a command loads only what it
// reaches (an ES module bundle would load every builtin it imports at start). start.ts
// carries that text as a string constant and compiles it only when a command needs it;
// `vun --version` then costs the runtime little more than an empty file. (The runtime's
// bytecode output, `--bytecode`, starts no faster and needs a second, 3 MB file.)
const body = await Bun.build({
  entrypoints: [join(root, "cli", "src", "index.ts")],
  target: "bun",
  format: "cjs",
  minify: true,
  plugins: [lazyCommanderBuiltins],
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
await Bun.write(outfile, result.outputs[0]!);
console.log(`built ${outfile}`);
