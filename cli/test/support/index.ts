// Shared helpers for the CLI suites: a throw-away HOME and project per test, and the
// bundled CLI run as a real process on the real runtime.
import { chmod, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

export const REPO_ROOT = resolve(import.meta.dir, "..", "..", "..");
/** The pinned runtime every suite runs on. */
export const RUNTIME = join(REPO_ROOT, "node_modules", ".bin", "bun");
/** The bundle `npm run build` writes (scripts/test.sh builds it before the suites run). */
export const BUNDLE = join(REPO_ROOT, "dist", "vun.mjs");
/**
 * The runtime switches the CLI's own process runs with, as the launcher and the README's
 * alias start it: the project's .env and bunfig.toml are not read.
 */
export const CLI_SWITCHES = ["--no-env-file", "--config=/dev/null"];

/** The command line that starts a bundle as users start it, before the user's arguments. */
export function cliCommand(bundle: string = BUNDLE): string[] {
  return [RUNTIME, ...CLI_SWITCHES, bundle];
}

export interface Sandbox {
  root: string;
  home: string;
  project: string;
  /** Environment for a CLI child: HOME here, the real runtime as VUN_RUNTIME, no colour, no VUN_* leaking in. */
  env: Record<string, string>;
  cleanup(): Promise<void>;
}

/** A fresh folder with `home/` and `project/` inside. */
export async function makeSandbox(): Promise<Sandbox> {
  const root = await mkdtemp(join(tmpdir(), "vun-test-"));
  const home = join(root, "home");
  const project = join(root, "project");
  await Bun.write(join(home, ".keep"), "");
  await Bun.write(join(project, ".keep"), "");
  const env: Record<string, string> = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (value === undefined || name.startsWith("VUN_") || name.startsWith("npm_")) continue;
    if (name === "NO_COLOR" || name === "FORCE_COLOR" || name === "WT_SESSION" || name === "TERM_SESSION_ID") continue;
    env[name] = value;
  }
  Object.assign(env, {
    HOME: home,
    USERPROFILE: home,
    VUN_RUNTIME: RUNTIME,
    VUN_RUNTIME_DIR: join(root, "runtime"),
    // A closed loopback port: the update notice fails at once instead of asking the internet.
    VUN_REGISTRY: "http://127.0.0.1:9",
  });
  return { root, home, project, env, cleanup: () => rm(root, { recursive: true, force: true }) };
}

export interface RunResult {
  code: number;
  stdout: string;
  stderr: string;
}

export interface RunOptions {
  cwd?: string;
  /** The whole environment of the child (start from sandbox.env); `undefined` values remove a variable. */
  env?: Record<string, string | undefined>;
  /** Another bundle, e.g. a test build made with scripts/build-cli.ts --outfile/--settings. */
  bundle?: string;
  stdin?: string;
  timeoutMs?: number;
}

/** Runs the bundle as users start it (`cliCommand`) and collects its exit code and output. */
export async function runCli(args: string[], opts: RunOptions = {}): Promise<RunResult> {
  const env: Record<string, string> = {};
  for (const [name, value] of Object.entries(opts.env ?? process.env)) if (value !== undefined) env[name] = value;
  const proc = Bun.spawn([...cliCommand(opts.bundle), ...args], {
    cwd: opts.cwd ?? process.cwd(),
    env,
    stdin: opts.stdin === undefined ? "ignore" : new TextEncoder().encode(opts.stdin),
    stdout: "pipe",
    stderr: "pipe",
    timeout: opts.timeoutMs ?? 60_000,
  });
  const [stdout, stderr, code] = await Promise.all([
    new Response(proc.stdout).text(),
    new Response(proc.stderr).text(),
    proc.exited,
  ]);
  return { code, stdout, stderr };
}

/** Builds a test bundle with settings merged over build-settings.json; returns its path. */
export async function buildTestBundle(outfile: string, settings: Record<string, unknown>): Promise<string> {
  const proc = Bun.spawn(
    [RUNTIME, join(REPO_ROOT, "scripts", "build-cli.ts"), "--outfile", outfile, "--settings", JSON.stringify(settings)],
    { stdout: "pipe", stderr: "pipe" },
  );
  const [err, code] = await Promise.all([new Response(proc.stderr).text(), proc.exited]);
  if (code !== 0) throw new Error(`test bundle build failed (${code}): ${err}`);
  return outfile;
}

/** Removes ANSI escape sequences (and the runtime bridge's erase sequence) from output. */
export function stripAnsi(text: string): string {
  return text.replace(/\r?\x1B\[[0-9;]*[A-Za-z]/g, "");
}

export interface FakeRuntimeCall {
  cwd: string;
  args: string[];
  env: Record<string, string>;
}

/**
 * A stand-in runtime (a shell script) that records its folder, arguments and
 * environment, optionally prints, and exits with `exitCode`. Point VUN_RUNTIME at `path`.
 */
export async function makeFakeRuntime(
  dir: string,
  opts: { exitCode?: number; stdout?: string; stderr?: string } = {},
): Promise<{ path: string; calls(): Promise<FakeRuntimeCall[]> }> {
  const path = join(dir, "fake-runtime");
  const log = join(dir, "fake-runtime.log");
  const q = (text: string) => `'${text.replaceAll("'", "'\\''")}'`;
  await Bun.write(
    path,
    [
      "#!/bin/sh",
      `{ printf 'call\\ncwd:%s\\n' "$PWD"; for a in "$@"; do printf 'arg:%s\\n' "$a"; done; env | sed 's/^/env:/'; } >> ${q(log)}`,
      opts.stdout !== undefined ? `printf '%s' ${q(opts.stdout)}` : "",
      opts.stderr !== undefined ? `printf '%s' ${q(opts.stderr)} >&2` : "",
      `exit ${opts.exitCode ?? 0}`,
      "",
    ].join("\n"),
  );
  await Bun.$`chmod 755 ${path}`.quiet();
  return {
    path,
    async calls() {
      const text = await Bun.file(log)
        .text()
        .catch(() => "");
      const calls: FakeRuntimeCall[] = [];
      for (const line of text.split("\n")) {
        if (line === "call") calls.push({ cwd: "", args: [], env: {} });
        const call = calls[calls.length - 1];
        if (!call) continue;
        if (line.startsWith("cwd:")) call.cwd = line.slice(4);
        else if (line.startsWith("arg:")) call.args.push(line.slice(4));
        else if (line.startsWith("env:")) {
          const eq = line.indexOf("=");
          call.env[line.slice(4, eq)] = line.slice(eq + 1);
        }
      }
      return calls;
    },
  };
}

const PACKAGE_RUNTIME = `#!/bin/sh
{ printf '%s\\t%s' "$PWD" "$npm_config_registry"; for a in "$@"; do printf '\\t%s' "$a"; done; printf '\\n'; } >> "$FAKE_LOG"
cmd="$1"
if [ "$cmd" = add ]; then
  shift
  for p in "$@"; do
    case "$p" in -*) continue;; esac
    mkdir -p "node_modules/$p" && printf '{"name":"%s","version":"1.0.0"}' "$p" > "node_modules/$p/package.json"
  done
fi
eval "code=\\\${FAKE_EXIT_$cmd:-0}"
exit "$code"
`;

/** The address of the CLI's registry relay, as the runtime is given it. */
export const RELAY_ADDRESS = /^http:\/\/127\.0\.0\.1:\d+\/vun-relay-[0-9a-f]{32}\/$/;

export interface PackageRuntimeCall {
  cwd: string;
  /** npm_config_registry in the runtime's environment. */
  registry: string;
  /** The runtime's arguments, without the registry the CLI gives it on the command line. */
  args: string[];
  /** That registry: the value of "--registry" right after the command word. */
  registryFlag?: string;
}

export interface PackageRuntime {
  env: Record<string, string>;
  calls(): Promise<PackageRuntimeCall[]>;
}

/**
 * A stand-in runtime for the package commands: it records each call's folder, install
 * registry and arguments and, for "add", places the packages in node_modules as a real
 * install would. `FAKE_EXIT_<command>` in its environment sets the exit code of a command.
 * It lives in the sandbox; `env` is the sandbox's environment with it as VUN_RUNTIME.
 */
export async function makePackageRuntime(sb: Sandbox): Promise<PackageRuntime> {
  const path = join(sb.root, "fake-runtime");
  const log = join(sb.root, "calls.log");
  await Bun.write(path, PACKAGE_RUNTIME);
  await chmod(path, 0o755);
  return {
    env: { ...sb.env, VUN_RUNTIME: path, FAKE_LOG: log },
    async calls() {
      const text = await readFile(log, "utf8").catch(() => "");
      return text
        .split("\n")
        .filter(Boolean)
        .map((line) => {
          const [cwd, registry, ...args] = line.split("\t");
          if (args[1] !== "--registry") return { cwd: cwd!, registry: registry!, args };
          return { cwd: cwd!, registry: registry!, args: [args[0]!, ...args.slice(3)], registryFlag: args[2] };
        });
    },
  };
}

/**
 * For tests that run the package commands in this process: a sandbox with a stand-in
 * package runtime in the environment and the sandbox's project as the working folder.
 * `leave` puts the folder and the environment (also the variables named) back and
 * removes the sandbox.
 */
export async function enterPackageRuntime(...alsoRestored: string[]): Promise<{ sb: Sandbox; runtime: PackageRuntime; leave: () => Promise<void> }> {
  const sb = await makeSandbox();
  const runtime = await makePackageRuntime(sb);
  const restore = saveEnv(...Object.keys(runtime.env), ...alsoRestored);
  const cwd = process.cwd();
  Object.assign(process.env, runtime.env);
  process.chdir(sb.project);
  return {
    sb,
    runtime,
    leave: async () => {
      process.chdir(cwd);
      restore();
      await sb.cleanup();
    },
  };
}

/**
 * Marks the update check as done for CLI children of this test process (their session
 * key is "ppid:<this pid>" under sandbox.env), so they ask no registry at all.
 */
export async function skipUpdateCheck(home: string): Promise<void> {
  await Bun.write(join(home, ".vun", "update-check.json"), JSON.stringify({ sessions: [`ppid:${process.pid}`] }));
}

/** Remembers the named environment variables; the returned function puts them back as they were. */
export function saveEnv(...names: string[]): () => void {
  const saved = names.map((name) => [name, process.env[name]] as const);
  return () => {
    for (const [name, value] of saved) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  };
}
