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

/**
 * Libraries that only some commands use. The CLI's text leaves them out; each is built as
 * a text of its own that is compiled when a command first loads it, so a command that
 * never reaches one does not pay to parse it.
 */
// commander too: a dependency command starts its runtime child before it loads the parser.
const LIBRARIES = ["commander", "yaml", "tar/core", "asn1js", "jsonc-parser", "semver"];
const LIBRARY_PREFIX = "vun-library:";
/** Around each stored part's name, and after its text: control characters that the runtime's minified output never holds. */
const PART_MARK = "\x02";
const COMMENT_END = "*\x01/";

/** The CLI's imports of those libraries become requires that start.ts answers from the stored parts. */
const librariesAsParts: BunPlugin = {
  name: "libraries-as-parts",
  setup(build) {
    const filter = new RegExp(`^(${LIBRARIES.map((name) => name.replace(/[/]/g, "\\/")).join("|")})$`);
    build.onResolve({ filter }, ({ path }) => ({ path, namespace: "vun-library" }));
    build.onLoad({ filter: /.*/, namespace: "vun-library" }, ({ path }) => ({
      contents: `module.exports = require(${JSON.stringify(LIBRARY_PREFIX + path)});`,
      loader: "js",
    }));
    build.onResolve({ filter: new RegExp(`^${LIBRARY_PREFIX}`) }, ({ path }) => ({ path, external: true }));
  },
};

/** A library's part: its module namespace, as the CLI's import() of it would give. */
const libraryEntry = (name: string): BunPlugin => ({
  name: "library-entry",
  setup(build) {
    build.onResolve({ filter: /^vun-library-entry$/ }, () => ({ path: name, namespace: "vun-library-entry" }));
    build.onLoad({ filter: /.*/, namespace: "vun-library-entry" }, () => ({
      contents: `import * as library from ${JSON.stringify(name)};\nmodule.exports = library;\n`,
      loader: "js",
      resolveDir: root,
    }));
  },
});

/** One CommonJS text: its module body wrapped as function(exports, require, module, __filename, __dirname). */
async function commonJsText(entry: string, plugins: BunPlugin[]): Promise<string> {
  const built = await Bun.build({ entrypoints: [entry], target: "bun", format: "cjs", minify: true, plugins, define });
  if (!built.success) fail(built);
  const text = await built.outputs[0]!.text();
  if (/[\x01\x02]/.test(text)) throw new Error(`${entry}: output holds a control character that storing it needs`);
  return text;
}

// The CLI itself (index and everything it uses) is built as CommonJS, whose modules are
// set up on first use, so a command loads only what it reaches (an ES module bundle would
// load every builtin it imports at start). start.ts takes the CLI's text and the
// libraries' from the comment stored after its own code. (The runtime's bytecode output,
// `--bytecode`, starts no faster and needs a second, 5 MB file.)
const parts: [string, string][] = [["cli", await commonJsText(join(root, "cli", "src", "index.ts"), [librariesAsParts])]];
for (const name of LIBRARIES) parts.push([name, await commonJsText("vun-library-entry", [libraryEntry(name), lazyCommanderBuiltins])]);

const result = await Bun.build({
  entrypoints: [join(root, "cli", "src", "start.ts")],
  target: "bun",
  format: "esm",
  minify: { syntax: true, whitespace: true },
  define: {
    ...define,
    __VUN_LIBRARY_PREFIX__: JSON.stringify(LIBRARY_PREFIX),
    __VUN_PART_MARK__: JSON.stringify(PART_MARK),
    __VUN_COMMENT_END__: JSON.stringify(COMMENT_END),
  },
});
if (!result.success) fail(result);
const stored = parts.map(([name, text]) => `${PART_MARK}${name}${PART_MARK}${text.replaceAll("*/", COMMENT_END)}`).join("");
await Bun.write(outfile, `${await result.outputs[0]!.text()}function __vunStored() {/*${stored}${PART_MARK}*/}\n`);
console.log(`built ${outfile}`);
