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

