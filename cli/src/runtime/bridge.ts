// Starting the runtime: its child environment, and its output rebranded on the way to the user.
import { configuredToken } from "../config";
import { ensureBunShim, resolveRuntime, withRuntimeOnPath } from "./managed";

export interface SpawnRuntimeOptions {
  args: string[];
  cwd?: string;
  env?: Record<string, string>;
  brandOutput?: boolean;
}

const ERASE = "\r\x1B[2K";

/** "Bun" → "VUN" and "bun" → "vun" as whole words (ASCII letters, digits and "_" join words). */
export function brandText(text: string): string {
  return text.replace(/(?<![A-Za-z0-9_])Bun(?![A-Za-z0-9_])/g, "VUN").replace(/(?<![A-Za-z0-9_])bun(?![A-Za-z0-9_])/g, "vun");
}

export const REDACTED = "***";

/**
 * A stream filter that replaces `secret` with "***", also when the secret arrives split
 * between pieces: the end of a piece that could begin the secret is held back until the
 * next piece (or `end`) shows whether it does.
 */
export function secretFilter(secret: string | undefined): { push(text: string): string; end(): string } {
  if (!secret) return { push: (text) => text, end: () => "" };
  let held = "";
  return {
    push(text: string) {
      const out = (held + text).replaceAll(secret, REDACTED);
      let keep = Math.min(secret.length - 1, out.length);
      while (keep > 0 && !secret.startsWith(out.slice(out.length - keep))) keep -= 1;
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

/** The stream on which the runtime's last output ended without a line break, if any. */
let openLine: NodeJS.WriteStream | undefined;

/** Ends a line the runtime left open, so that what the CLI prints next starts a line of its own. */
export function endRuntimeLine(): void {
  openLine?.write("\n");
  openLine = undefined;
}

function writeTo(stream: NodeJS.WriteStream, text: string): Promise<void> {
  return new Promise((done) => {
    stream.write(text, () => done());
  });
}

export async function spawnRuntime(opts: SpawnRuntimeOptions): Promise<number> {
  const bin = await resolveRuntime();
  const shimDir = await ensureBunShim(bin);
  const env: Record<string, string | undefined> = { ...process.env, ...opts.env };
  const registry = opts.env?.npm_config_registry ?? process.env.npm_config_registry;
  if (registry !== undefined) env.npm_config_registry = registry;
  else delete env.npm_config_registry;
  const childEnv = withRuntimeOnPath(bin, env, shimDir);

  const brand = opts.brandOutput === true;
  // Verbose runs print request headers; the token is never shown, whichever way it came.
  const token = brand ? await configuredToken() : undefined;
  const { spawn } = await import("node:child_process");
  const child = spawn(bin, opts.args, {
    cwd: opts.cwd ?? process.cwd(),
    env: childEnv,
    stdio: ["inherit", brand ? "pipe" : "inherit", brand ? "pipe" : "inherit"],
    windowsHide: true,
  });

  let needClear = true;
  // Writes are chained so each piece reaches the user before the next, on both streams.
  let written: Promise<void> = Promise.resolve();
  const pump = (source: NodeJS.ReadableStream | null, target: NodeJS.WriteStream) => {
    if (!source) return;
    const decoder = new TextDecoder("utf-8");
    const secrets = secretFilter(token);
    const forward = (text: string) => {
      const out = brandText(text);
      if (out === "") return;
      let piece = out;
      if (needClear) {
        needClear = false;
        piece = ERASE + out;
      }
      openLine = piece.endsWith("\n") ? undefined : target;
      written = written.then(() => writeTo(target, piece));
    };
    source.on("data", (chunk: Buffer) => forward(secrets.push(decoder.decode(chunk, { stream: true }))));
    source.on("end", () => forward(secrets.push(decoder.decode()) + secrets.end()));
  };
  if (brand) {
    pump(child.stdout, process.stdout);
    pump(child.stderr, process.stderr);
  }

  const code = await new Promise<number>((done, fail) => {
    child.on("error", fail);
    child.on("close", (exitCode) => done(exitCode ?? 1));
  });
  await written;
  return code;
}

export function runtimeRaw(args: string[]): Promise<number> {
  return spawnRuntime({ args, brandOutput: true });
}
