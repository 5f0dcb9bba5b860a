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

/** A pause, then `action`, and again after each pause until `done` holds, RETRY_LIMIT times at most. */
export function retryUntil(done: string, action: string): string[] {
  return [
    PAUSE,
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
 * CR LF and ending with CR LF; `paths` holds the variables that `body` names. The script's own path
 * is expanded with late expansion off, so that a "!" in it stays a "!".
 */
export function cmdScript(body: readonly string[], paths: Record<string, string>): CmdScript {
  const text = ["@echo off", "timeout /t 2 /nobreak >nul", "setlocal EnableDelayedExpansion", ...body, "setlocal DisableDelayedExpansion", 'del /f /q "%~f0"', ""];
  return { text: text.join("\r\n"), paths };
}

/**
 * The command line that runs a script named by VUN_SCRIPT, given to cmd.exe as it stands: the path
 * reaches cmd only through the environment and inside quotes, so that "&", "^", "%" or "!" in it
 * stay part of the name (/s takes off the outer pair of quotes and nothing else).
 */
export const DETACHED_SCRIPT_ARGS = ["/d", "/s", "/c", '""%VUN_SCRIPT%""'];

/** Writes the script to `file` and starts it with cmd.exe, hidden and detached, its paths in its environment; the CLI does not wait for it. */
export async function startDetachedScript(file: string, script: CmdScript): Promise<void> {
  const [{ spawn }, { writeFile }] = await Promise.all([import("node:child_process"), import("node:fs/promises")]);
  await writeFile(file, script.text, "utf8");
  const child = spawn("cmd.exe", DETACHED_SCRIPT_ARGS, {
    detached: true,
    stdio: "ignore",
    windowsHide: true,
    windowsVerbatimArguments: true,
    env: { ...process.env, ...script.paths, VUN_SCRIPT: file },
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
