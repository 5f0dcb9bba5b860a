// The detached cmd.exe scripts that finish work after the CLI and the launcher have
// exited: their common frame, path quoting, a real pause and a bounded retry.

// A script reads the paths it works on from its environment, never from its own text: cmd
// reads the text in the console's code page, which cannot spell every folder name, while
// variables are Unicode. They are expanded late (!name!), so that what a folder name holds,
// "%", "&" or "^", is never read as script.
export interface CmdScript {
  text: string;
  /** The variables the text names, with the paths they stand for. */
  paths: Record<string, string>;
}

/** A path of the script's, named by its variable, quoted as one argument. */
export function cmdPath(variable: string): string {
  return `"!${variable}!"`;
}

// timeout gives up at once when its input is not a console (as for a hidden script),
// so the pause that counts is ping's: about one second per echo after the first.
export const PAUSE = '"%SystemRoot%\\System32\\ping.exe" -n 3 127.0.0.1 >nul';

export const RETRY_LIMIT = 30;

/** `action`, then again after each pause until `done` holds, RETRY_LIMIT times at most. */
export function retryUntil(done: string, action: string): string[] {
  return [
    action,
    "set vun_tries=0",
    ":retry",
    `if ${done} goto done`,
    "set /a vun_tries+=1",
    `if %vun_tries% geq ${RETRY_LIMIT} goto done`,
    PAUSE,
    action,
    "goto retry",
    ":done",
  ];
}

/**
 * A whole script: the pause, late expansion, `body`, and the line that deletes the script, joined with
 * CR LF and ending with CR LF; `paths` holds the variables that `body` names.
 */
export function cmdScript(body: readonly string[], paths: Record<string, string>): CmdScript {
  return { text: ["@echo off", "timeout /t 2 /nobreak >nul", "setlocal EnableDelayedExpansion", ...body, 'del /f /q "%~f0"', ""].join("\r\n"), paths };
}

/** Writes the script to `file` and starts `cmd.exe /c start /b "" <file>` hidden and detached, with its paths in its environment; the CLI does not wait for it. */
export async function startDetachedScript(file: string, script: CmdScript): Promise<void> {
  const [{ spawn }, { writeFile }] = await Promise.all([import("node:child_process"), import("node:fs/promises")]);
  await writeFile(file, script.text, "utf8");
  const child = spawn("cmd.exe", ["/c", "start", "/b", "", file], {
    detached: true,
    stdio: "ignore",
    windowsHide: true,
    env: { ...process.env, ...script.paths },
  });
  child.on("error", () => {});
  child.unref();
}

/** Runs a program hidden with its output discarded and waits for it; its outcome is not looked at. */
export async function runHiddenAndWait(program: string, args: string[]): Promise<void> {
  const { spawn } = await import("node:child_process");
  await new Promise<void>((done) => {
    const child = spawn(program, args, { stdio: "ignore", windowsHide: true });
    child.on("error", () => done());
    child.on("close", () => done());
  });
}
