// The detached cmd.exe scripts that finish work after the CLI and the launcher have
// exited: their common frame, path quoting, a real pause and a bounded retry.

/** A path as cmd takes it literally inside double quotes: "%" would start a variable. */
export function cmdPath(path: string): string {
  return `"${path.replaceAll("%", "%%")}"`;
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
 * A whole script: the pause, `body`, and the line that deletes the script, joined with
 * CR LF and ending with CR LF. The script is written as UTF-8, so the code page is
 * switched before any path can carry a non-ASCII character.
 */
export function cmdScript(body: readonly string[]): string {
  return ["@echo off", "timeout /t 2 /nobreak >nul", "chcp 65001 >nul", ...body, 'del /f /q "%~f0"', ""].join("\r\n");
}

/** Starts `cmd.exe /c start /b "" <script>` hidden and detached; the CLI does not wait for it. */
export async function startDetachedScript(script: string): Promise<void> {
  const { spawn } = await import("node:child_process");
  const child = spawn("cmd.exe", ["/c", "start", "/b", "", script], { detached: true, stdio: "ignore", windowsHide: true });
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
