// Whether standard output is a terminal, as the bundled CLI decides it in its own process:
// on a pseudo-terminal from `script`, and with standard output sent elsewhere. The update
// notice on standard error shows the decision: coloured only when standard output is a
// terminal, whatever standard error is.
import { afterAll, beforeAll, describe, expect, test } from "bun:test";
import { join } from "node:path";
import { cliCommand, makeFakeRuntime, makeSandbox, type Sandbox } from "./support";

const script = Bun.which("script");
const quote = (word: string) => `'${word.replaceAll("'", "'\\''")}'`;

describe.skipIf(!script)("the bundled CLI's terminal test", () => {
  let sb: Sandbox;
  let env: Record<string, string>;
  let registry: ReturnType<typeof Bun.serve>;
  let session = 0;

  beforeAll(async () => {
    sb = await makeSandbox();
    registry = Bun.serve({ port: 0, hostname: "127.0.0.1", fetch: () => Response.json({ latest: "1.2.0" }) });
    const runtime = await makeFakeRuntime(sb.root);
    env = { ...sb.env, VUN_RUNTIME: runtime.path, VUN_REGISTRY: `http://127.0.0.1:${registry.port}` };
  });
  afterAll(async () => {
    registry.stop(true);
    await sb.cleanup();
  });

  /** The command with a new session each run, so that the notice asks the registry each time. */
  const start = (cmd: string[]) =>
    Bun.spawn(cmd, {
      cwd: sb.project,
      env: { ...env, TERM_SESSION_ID: `terminal-${++session}` },
      stdin: "ignore",
      stdout: "pipe",
      stderr: "pipe",
      timeout: 30_000,
    });

  test.each([
    ["both on a terminal", "", true],
    ["standard output to a file, standard error on a terminal", ` > ${quote(join("..", "out.txt"))}`, false],
  ])("%s: coloured %p", async (_case, redirect, coloured) => {
    const line = `${[...cliCommand(), "-e", "0"].map(quote).join(" ")}${redirect}`;
    const proc = start([script!, "-qec", line, "/dev/null"]);
    const [shown, code] = await Promise.all([new Response(proc.stdout).text(), proc.exited]);
    expect(code).toBe(0);
    expect(shown).toContain("update available");
    expect(shown.includes("\x1B[33m▲\x1B[0m")).toBe(coloured);
  });

  test("both on pipes: not coloured", async () => {
    const proc = start([...cliCommand(), "-e", "0"]);
    const [err, code] = await Promise.all([new Response(proc.stderr).text(), proc.exited]);
    expect(code).toBe(0);
    expect(err).toBe("▲ vun update available: 1.1.9 → 1.2.0\n");
  });
});
