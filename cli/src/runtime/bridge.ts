// Starting the runtime: its child environment, and its output rebranded on the way to the user.
import { ensureBunShim, resolveRuntime, withRuntimeOnPath } from "./managed";

export interface SpawnRuntimeOptions {
  args: string[];
  cwd?: string;
  env?: Record<string, string>;
  brandOutput?: boolean;
  /** The child's piped output waits until this settles, so a line printed meanwhile comes first. */
  outputAfter?: Promise<unknown>;
}

const ERASE = "\r\x1B[2K";

/** "Bun" → "VUN" and "bun" → "vun" as whole words (ASCII letters, digits and "_" join words). */
export function brandText(text: string): string {
  return text.replace(/(?<![A-Za-z0-9_])Bun(?![A-Za-z0-9_])/g, "VUN").replace(/(?<![A-Za-z0-9_])bun(?![A-Za-z0-9_])/g, "vun");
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
  const { spawn } = await import("node:child_process");
  const child = spawn(bin, opts.args, {
    cwd: opts.cwd ?? process.cwd(),
    env: childEnv,
    stdio: ["inherit", brand ? "pipe" : "inherit", brand ? "pipe" : "inherit"],
    windowsHide: true,
  });

  let needClear = true;
  // Writes are chained so each piece reaches the user before the next, on both streams.
  let written: Promise<void> = Promise.resolve(opts.outputAfter).then(
    () => {},
    () => {},
  );
  const pump = (source: NodeJS.ReadableStream | null, target: NodeJS.WriteStream) => {
    if (!source) return;
    const decoder = new TextDecoder("utf-8");
    const forward = (text: string) => {
      const out = brandText(text);
      if (out === "") return;
      let piece = out;
      if (needClear) {
        needClear = false;
        piece = ERASE + out;
      }
      written = written.then(() => writeTo(target, piece));
    };
    source.on("data", (chunk: Buffer) => forward(decoder.decode(chunk, { stream: true })));
    source.on("end", () => forward(decoder.decode()));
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

export function runtimeRaw(args: string[], outputAfter?: Promise<unknown>): Promise<number> {
  return spawnRuntime({ args, brandOutput: true, outputAfter });
}
