import { afterEach, beforeEach, expect, test } from "bun:test";
import { upgradeCommand } from "../../src/packages/upgrade";
import { SETTINGS } from "../../src/settings";
import { enterPackageRuntime, type PackageRuntime } from "../support";
import { fakeWindows, recordingUi } from "../windows/support";

let runtime: PackageRuntime;
let leave: () => Promise<void>;
beforeEach(async () => {
  ({ runtime, leave } = await enterPackageRuntime());
});
afterEach(() => leave());

const READY = ["info Upgrading managed runtime to 1.3.12…", "success Runtime 1.3.12 ready"];

test.each([
  [true, [...READY, "updateWindowsExe"], []],
  [false, [...READY, "info → install -g vun", "success installed vun globally"], [["add", "-g", "vun"]]],
])("Windows install %p", async (present, lines, calls) => {
  const events: string[] = [];
  await upgradeCommand(fakeWindows(present, events), recordingUi(events));
  expect(events).toEqual(lines);
  expect((await runtime.calls()).map((c) => c.args)).toEqual(calls);
});

test("a runtime that cannot be installed ends the command before the CLI is touched", async () => {
  delete process.env.VUN_RUNTIME;
  const base = SETTINGS.runtimeReleaseBase;
  SETTINGS.runtimeReleaseBase = "http://127.0.0.1:9";
  const events: string[] = [];
  try {
    await expect(upgradeCommand(fakeWindows(true, events), recordingUi(events))).rejects.toThrow();
  } finally {
    SETTINGS.runtimeReleaseBase = base;
  }
  expect(events).toEqual([READY[0]]);
  expect(await runtime.calls()).toEqual([]);
});
