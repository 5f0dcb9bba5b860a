// package.json keeps its bytes through add, rm and audit fix: the bundled CLI on the real
// runtime, installing from devsite, auditing against a local advisory service.
import { afterAll, beforeAll, expect, test } from "bun:test";
import { mkdtemp, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { loginToken, publishFixture, startTestDevsite } from "../../devsite/testing";
import { buildTestBundle, makeSandbox, runCli, type Sandbox } from "../../cli/test/support";
import { advisory, startAdvisoryService, type AdvisoryService } from "../support/advisory-service";

let site: Awaited<ReturnType<typeof startTestDevsite>>;
let service: AdvisoryService;
let sb: Sandbox;
let bundle: string;

beforeAll(async () => {
  [site, service, sb] = await Promise.all([startTestDevsite(), startAdvisoryService(), makeSandbox()]);
  bundle = await buildTestBundle(join(sb.root, "vun.mjs"), { publicNpmRegistry: service.url });
  const token = await loginToken(site.url, "alice");
  const publish = (name: string, version: string) =>
    publishFixture(site.url, token, { name, version, main: "index.js" }, { "index.js": "module.exports = 1;\n" });
  await publish("keep", "1.0.0");
  await publish("plain", "1.0.0");
  for (const version of ["1.0.0", "1.0.1"]) await publish("left-util", version);
  service.set({ "left-util": [advisory({ title: "Prototype pollution", severity: "high", vulnerable_versions: "<1.0.1" })] });
  await writeFile(join(sb.home, ".vunrc"), JSON.stringify({ registry: site.url }));
}, 60_000);

afterAll(async () => {
  await Promise.all([site?.stop(), service?.stop(), sb?.cleanup()]);
});

interface Style {
  bom: string;
  eol: string;
  indent: string;
  finalEol: boolean;
}

/** A manifest in `style` whose `dependencies` hold `deps` lines, followed by `tail` lines at the top level. */
function manifest(style: Style, deps: string[], tail: string[][] = []): string {
  const at = (depth: number, text: string) => style.indent.repeat(depth) + text;
  const lines = [
    "{",
    at(1, '"scripts": { "t": "x" },'),
    at(1, '"version": "1.0.0",'),
    at(1, '"name": "app",'),
    at(1, '"big": 12345678901234567890,'),
    at(1, '"ratio": 1.50,'),
    at(1, '"e": 1e3,'),
    at(1, '"dup": 1,'),
    at(1, '"dup": 2,'),
    at(1, '"s": "caf\\u00e9 \\/ \\"q\\" \\ud83d\\ude00",'),
    ...(deps.length === 0
      ? [at(1, '"dependencies": {},')]
      : [at(1, '"dependencies": {'), ...deps.map((d, i) => at(2, d + (i < deps.length - 1 ? "," : ""))), at(1, "},")]),
    at(1, `"z": [1.0, 2]${tail.length > 0 ? "," : ""}`),
    ...tail.map(([depth, text]) => at(Number(depth), text!)),
    "}",
  ];
  return style.bom + lines.join(style.eol) + (style.finalEol ? style.eol : "");
}

const STYLES: [string, Style][] = [
  ["BOM, CRLF, 4 spaces", { bom: "\uFEFF", eol: "\r\n", indent: "    ", finalEol: true }],
  ["tabs, no final line break", { bom: "", eol: "\n", indent: "\t", finalEol: false }],
];

async function vun(args: string[], cwd: string) {
  const r = await runCli(args, { cwd, bundle, env: { ...sb.env, VUN_REGISTRY: undefined }, timeoutMs: 90_000 });
  if (r.code !== 0) throw new Error(`vun ${args.join(" ")} failed (${r.code}): ${r.stdout}${r.stderr}`);
  return r;
}

interface Command {
  args: string[];
  before: string[];
  after: string[];
  /** Top-level lines the command adds. */
  added?: string[][];
  /** Dependencies installed first, before the file is written with `before`. */
  installed?: string[];
}

const COMMANDS: Command[] = [
  { args: ["add", "plain"], before: ['"keep": "1.0.0"'], after: ['"keep": "1.0.0"', '"plain": "^1.0.0"'] },
  // The last dependency: the field stays where it is, empty.
  { args: ["rm", "keep"], before: ['"keep": "1.0.0"'], after: [], installed: ['"keep": "1.0.0"'] },
  {
    args: ["audit", "fix"],
    before: ['"left-util": "^1.0.0"'],
    after: ['"left-util": "^1.0.1"'],
    added: [
      ["1", '"overrides": {'],
      ["2", '"left-util": "1.0.1"'],
      ["1", "}"],
    ],
    // Installed at the vulnerable version, then the range the fix may move within.
    installed: ['"left-util": "1.0.0"'],
  },
];

const bytes = async (file: string) => new TextDecoder("utf-8", { ignoreBOM: true }).decode(await readFile(file));

test.each(STYLES.flatMap(([styleName, style]) => COMMANDS.map((command) => [command.args.join(" "), styleName, style, command] as const)))(
  "%s in a package.json with %s: only the entries changed change",
  async (_name, _styleName, style, { args, before, after, added, installed }) => {
    const project = await mkdtemp(join(sb.root, "app-"));
    const file = join(project, "package.json");
    if (installed) {
      await writeFile(file, manifest(style, installed));
      await vun(["install"], project);
      expect(await bytes(file)).toBe(manifest(style, installed));
    }
    await writeFile(file, manifest(style, before));
    await vun(args, project);
    expect(await bytes(file)).toBe(manifest(style, after, added));
  },
  120_000,
);
