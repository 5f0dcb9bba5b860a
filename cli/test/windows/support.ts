// Stand-ins shared by the Windows install and global package suites.
import type { WindowsInstallOps } from "../../src/packages/global";
import type { Ui } from "../../src/ui";
import { stripAnsi } from "../support";

/** Every line a Ui is given, tagged with its kind; `events` also receives the Windows steps. */
export function recordingUi(events: string[]): Ui {
  return {
    status: (text) => events.push(`status ${text}`),
    clearStatus: () => {},
    info: (text) => events.push(`info ${stripAnsi(text)}`),
    commit: (text) => events.push(`info ${stripAnsi(text)}`),
    success: (text) => events.push(`success ${stripAnsi(text)}`),
    warn: (text) => events.push(`warn ${stripAnsi(text)}`),
  };
}

export function fakeWindows(present: boolean, events: string[]): WindowsInstallOps {
  return {
    present: async () => present,
    update: async () => void events.push("updateWindowsExe"),
    uninstall: async () => void events.push("uninstallWindowsExe"),
  };
}


/**
 * Stand-ins for the Windows programs the CLI starts (powershell, cmd.exe), put first on
 * PATH: each records its name and arguments, one line per run, tab-separated.
 */
export async function fakeWindowsPrograms(dir: string): Promise<{ path: string; runs(): Promise<string[][]>; waitForRuns(count: number): Promise<string[][]> }> {
  const { chmod, mkdir, readFile } = await import("node:fs/promises");
  const { join } = await import("node:path");
  const bin = join(dir, "fake-bin");
  const log = join(dir, "fake-programs.log");
  await mkdir(bin, { recursive: true });
  for (const name of ["powershell", "cmd.exe"]) {
    const path = join(bin, name);
    // One write per run, so a reader never sees half a record.
    const record = `line=${name}; for a in "$@"; do line="$line$(printf '\\t%sx' "$a" | tr '\\n' '\\036')"; line="\${line%x}"; done; printf '%s\\n' "$line" >> '${log}'`;
    await Bun.write(path, `#!/bin/sh\n${record}\n`);
    await chmod(path, 0o755);
  }
  const runs = async () =>
    (await readFile(log, "utf8").catch(() => ""))
      .split("\n")
      .filter(Boolean)
      .map((line) => line.split("\t").map((part) => part.replaceAll("\x1e", "\n")));
  return {
    path: bin,
    runs,
    // The detached start is not waited for by the CLI; its record comes a moment later.
    async waitForRuns(count) {
      const deadline = Date.now() + 5000;
      while ((await runs()).length < count && Date.now() < deadline) await Bun.sleep(20);
      return runs();
    },
  };
}
