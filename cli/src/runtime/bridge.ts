// Starting the runtime: its child environment, and its output rebranded on the way to the user.
import { configuredToken, USER_VERBOSE_FETCH } from "../config";
import { inertStream } from "../ui";
import { resolveRuntime, withRuntimeOnPath } from "./managed";

export interface SpawnRuntimeOptions {
  args: string[];
  cwd?: string;
  env?: Record<string, string>;
  brandOutput?: boolean;
  /**
   * The child is the user's own program (run, test, x, build): its control sequences reach
   * the terminal as it wrote them. Otherwise they come from package and registry data and
   * are shown inert, the colour sequences the runtime writes kept.
   */
  userProgram?: boolean;
  /** The child's piped output waits until this settles, so a line printed meanwhile comes first. */
  outputAfter?: Promise<unknown>;
  /** An address the runtime was given in place of another: its output shows the other (`to`). */
  addressShown?: { from: string; to: string };
}

const ERASE = "\r\x1B[2K";

/**
 * "Bun" → "VUN" and "bun" → "vun" as whole words (ASCII letters, digits and "_" join
 * words). A word that is part of a path stays: one next to "/" or "\\", or after a "."
 * as in ~/.bun, names a file the user must be able to find.
 */
export function brandText(text: string): string {
  return text
    .replace(/(?<![A-Za-z0-9_/\\.])Bun(?![A-Za-z0-9_/\\])/g, "VUN")
    .replace(/(?<![A-Za-z0-9_/\\.])bun(?![A-Za-z0-9_/\\])/g, "vun");
}

export const REDACTED = "***";

/**
 * A stream filter that replaces `from` with `to`, also when `from` arrives split between
 * pieces: the end of a piece that could begin it is held back until the next piece (or
 * `end`) shows whether it does.
 */
export function replacingFilter(from: string | undefined, to: string): { push(text: string): string; end(): string } {
  if (!from) return { push: (text) => text, end: () => "" };
  let held = "";
  return {
    push(text: string) {
      const out = (held + text).replaceAll(from, () => to);
      let keep = Math.min(from.length - 1, out.length);
      while (keep > 0 && !from.startsWith(out.slice(out.length - keep))) keep -= 1;
      held = out.slice(out.length - keep);
      return out.slice(0, out.length - keep);
    },
    end() {
      const rest = held;
      held = "";
      return rest;
    },
  };
}

/** `secret` as "***" in a stream. */
export function secretFilter(secret: string | undefined): { push(text: string): string; end(): string } {
  return replacingFilter(secret, REDACTED);
}

/** The stream on which the runtime's last output ended without a line break, if any. */
let openLine: "stdout" | "stderr" | undefined;

/** Ends a line the runtime left open, so that what the CLI prints next starts a line of its own. */
export function endRuntimeLine(): void {
  if (openLine) process[openLine].write("\n");
  openLine = undefined;
}

const startWaiters: (() => void)[] = [];

/** Settles once the next runtime child is running: work that can overlap the child waits for this. */
export function nextRuntimeStart(): Promise<void> {
  return new Promise((started) => startWaiters.push(started));
}

export async function spawnRuntime(opts: SpawnRuntimeOptions): Promise<number> {
  const { bin, shimDir } = await resolveRuntime();
  const env: Record<string, string | undefined> = { ...process.env, ...opts.env };
  // The token is the CLI's alone: no child, nor a script it runs, gets it.
  delete env.VUN_TOKEN;
  if (USER_VERBOSE_FETCH !== undefined) env.BUN_CONFIG_VERBOSE_FETCH = USER_VERBOSE_FETCH;
  const registry = opts.env?.npm_config_registry ?? process.env.npm_config_registry;
  if (registry !== undefined) env.npm_config_registry = registry;
  else delete env.npm_config_registry;
  const childEnv = withRuntimeOnPath(bin, env, shimDir);

  const brand = opts.brandOutput === true;
  // Verbose runs print request headers; the token is never shown, whichever way it came.
  const token = brand ? await configuredToken() : undefined;
  // The runtime's own spawn: node:child_process and the process.stdout/stderr streams
  // cost a start several times what the child's start does.
  const child = Bun.spawn([bin, ...opts.args], {
    cwd: opts.cwd ?? process.cwd(),
    env: childEnv,
    stdin: "inherit",
    stdout: brand ? "pipe" : "inherit",
    stderr: brand ? "pipe" : "inherit",
    windowsHide: true,
  });
  for (const started of startWaiters.splice(0)) started();

  let needClear = true;
  // Writes are chained so each piece reaches the user before the next, on both streams.
  let written: Promise<unknown> = Promise.resolve(opts.outputAfter).then(
    () => {},
    () => {},
  );
  const pump = async (source: ReadableStream<Uint8Array>, name: "stdout" | "stderr") => {
    const target = name === "stdout" ? Bun.stdout : Bun.stderr;
    const decoder = new TextDecoder("utf-8");
    const secrets = secretFilter(token);
    const address = replacingFilter(opts.addressShown?.from, opts.addressShown?.to ?? "");
    const shown = opts.userProgram ? { push: (text: string) => text, end: () => "" } : inertStream();
    const emit = (out: string) => {
      if (out === "") return;
      let piece = out;
      if (needClear) {
        needClear = false;
        piece = ERASE + out;
      }
      openLine = piece.endsWith("\n") ? undefined : name;
      // A reader that went away loses the output, as before; it does not fail the command.
      written = written.then(() => Bun.write(target, piece)).catch(() => {});
    };
    // Branded before the address goes in: a registry's host name is not a word to rebrand.
    const forward = (text: string) => emit(shown.push(address.push(brandText(text))));
    for await (const chunk of source) forward(secrets.push(decoder.decode(chunk, { stream: true })));
    forward(secrets.push(decoder.decode()) + secrets.end());
    emit(shown.push(address.end()) + shown.end());
  };
  const pumped = brand
    ? [pump(child.stdout as ReadableStream<Uint8Array>, "stdout"), pump(child.stderr as ReadableStream<Uint8Array>, "stderr")]
    : [];

  await Promise.all([child.exited, ...pumped]);
  await written;
  // No exit code: stopped by a signal.
  return child.exitCode ?? 1;
}

export function runtimeRaw(args: string[], outputAfter?: Promise<unknown>): Promise<number> {
  return spawnRuntime({ args, brandOutput: true, userProgram: true, outputAfter });
}
