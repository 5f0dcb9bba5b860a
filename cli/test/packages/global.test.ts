import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from "bun:test";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { loginToken, publishFixture, startTestDevsite } from "../../../devsite/testing";
import { installGlobalPackages, removeGlobalPackages, scrubCliGlobalLeftovers } from "../../src/packages/global";
import { fakeWindows, recordingUi } from "../windows/support";
import { enterPackageRuntime, makeSandbox, runCli, stripAnsi, type PackageRuntime, type Sandbox } from "../support";

const exists = (path: string) => Bun.file(path).exists();
const folderExists = (path: string) =>
  import("node:fs/promises").then(({ stat }) =>
    stat(path).then(
      () => true,
      () => false,
    ),
  );

/** Leftovers of earlier global installs of the CLI, one file or folder in each listed place. */
function leftovers(home: string): string[] {
  const prefixes = [join(home, ".vun", "global"), join(home, "AppData", "Roaming", "npm")];
  const shims = prefixes.flatMap((p) => [
    join(p, "vun"),
    join(p, "vun.cmd"),
    join(p, "vun.ps1"),
    join(p, "bin", "vun"),
    join(p, "node_modules", ".bin", "vun"),
    join(p, "node_modules", ".bin", "vun.cmd"),
    join(p, "node_modules", ".bin", "vun.ps1"),
  ]);
  const folders = [
    join(home, ".vun", "global", "node_modules", "vun"),
    join(home, ".bun", "install", "global", "node_modules", "vun"),
    join(home, "AppData", "Roaming", "npm", "node_modules", "@quarn-it", "vun"),
    join(home, "AppData", "Roaming", "npm", "node_modules", "vun"),
  ].map((folder) => join(folder, "package.json"));
  return [...shims, ...folders];
}

async function plant(paths: string[]): Promise<void> {
  for (const path of paths) await Bun.write(path, "left over\n");
}

describe("global operations with a stand-in runtime", () => {
  let sb: Sandbox;
  let runtime: PackageRuntime;
  let leave: () => Promise<void>;
  beforeEach(async () => {
    ({ sb, runtime, leave } = await enterPackageRuntime("FAKE_EXIT_add", "FAKE_EXIT_remove"));
  });
  afterEach(() => leave());
  const runtimeArgs = async () => (await runtime.calls()).map((c) => c.args.join(" "));

  test.each([
    [["@quarn-it/vun@2.0.0"], true, ["updateWindowsExe"], []],
    [["@quarn-it/vun@2.0.0"], false, ["info → install -g vun@2.0.0", "success installed vun@2.0.0 globally"], ["add -g vun@2.0.0"]],
    [
      ["vun", "alpha"],
      false,
      ["info → install -g vun", "success installed vun globally", "info → install -g alpha", "success installed alpha globally"],
      ["add -g vun", "add -g alpha"],
    ],
    [["vun", "alpha"], true, ["updateWindowsExe", "info → install -g alpha", "success installed alpha globally"], ["add -g alpha"]],
    [["alpha@latest", "beta@^1"], true, ["info → install -g alpha, beta@^1", "success installed alpha, beta@^1 globally"], ["add -g alpha beta@^1"]],
  ])("install -g %p, Windows install %p", async (specs, present, lines, calls) => {
    const events: string[] = [];
    await installGlobalPackages(undefined, specs, recordingUi(events), fakeWindows(present, events));
    expect(events).toEqual(lines);
    expect(await runtimeArgs()).toEqual(calls);
    // The install is global, but the registry files go where the command ran.
    if (calls.length > 0) expect(await Bun.file(join(sb.project, "bunfig.toml")).text()).toContain("127.0.0.1:9/npm/");
  });

  test("a failing first run stops before the second and names the code", async () => {
    process.env.FAKE_EXIT_add = "3";
    const events: string[] = [];
    const run = installGlobalPackages(undefined, ["vun", "alpha"], recordingUi(events), fakeWindows(false, events));
    await expect(run).rejects.toThrow("global install failed (exit 3)");
    expect(await runtimeArgs()).toEqual(["add -g vun"]);
  });

  test("no package named", async () => {
    await expect(installGlobalPackages(undefined, [], recordingUi([]), fakeWindows(false, []))).rejects.toThrow(
      "global install requires at least one package name",
    );
  });

  test.each([
    [[], true, ["uninstallWindowsExe"], [], true],
    [[], false, ["info → uninstall -g vun", "success removed global vun"], ["remove -g vun"], true],
    [["alpha", "vun"], true, ["uninstallWindowsExe", "info → uninstall -g alpha", "success removed global alpha, vun"], ["remove -g alpha"], true],
    [["alpha", "alpha@1"], true, ["info → uninstall -g alpha", "success removed global alpha"], ["remove -g alpha"], false],
    [["@quarn-it/vun"], false, ["info → uninstall -g vun", "success removed global vun"], ["remove -g vun"], true],
  ])("rm -g %p, Windows install %p", async (specs, present, lines, calls, scrubbed) => {
    const planted = leftovers(sb.home);
    await plant(planted);
    const events: string[] = [];
    await removeGlobalPackages(specs, recordingUi(events), fakeWindows(present, events));
    expect(events).toEqual(lines);
    expect(await runtimeArgs()).toEqual(calls);
    for (const path of planted) expect(await exists(path)).toBe(!scrubbed);
    expect(await exists(join(sb.project, ".npmrc"))).toBe(false);
  });

  test("a runtime that fails a removal fails rm -g with its code, after the other names and the sweep", async () => {
    process.env.FAKE_EXIT_remove = "3";
    const planted = leftovers(sb.home);
    await plant(planted);
    const events: string[] = [];
    await expect(removeGlobalPackages(["alpha", "vun"], recordingUi(events), fakeWindows(false, events))).rejects.toThrow(
      "global remove of alpha, vun failed (exit 3)",
    );
    expect(await runtimeArgs()).toEqual(["remove -g alpha", "remove -g vun"]);
    expect(events.filter((e) => e.startsWith("success"))).toEqual([]);
    for (const path of planted) expect(await exists(path)).toBe(false);
  });

  test.each([[["--dry-run"]], [["alpha", "-f"]], [["--global=false"]]])("rm -g %j is refused: an option is not a package name", async (specs) => {
    const planted = leftovers(sb.home);
    await plant(planted);
    const events: string[] = [];
    await expect(removeGlobalPackages(specs, recordingUi(events), fakeWindows(true, events))).rejects.toThrow(
      /^vun rm -g takes package names only, not the option "-[-a-z=]+"; run vun rm -g alone to remove VUN itself\.$/,
    );
    expect(events).toEqual([]);
    expect(await runtimeArgs()).toEqual([]);
    for (const path of planted) expect(await exists(path)).toBe(true);
  });

  test("a leftover under the global prefix that cannot be deleted fails the sweep; one in the later places does not", async () => {
    // A file where a folder is expected: deleting below it fails with something other than absence.
    await Bun.write(join(sb.home, ".bun", "install"), "a file\n");
    await scrubCliGlobalLeftovers();
    await Bun.write(join(sb.home, ".vun", "global", "bin"), "a file\n");
    await expect(scrubCliGlobalLeftovers()).rejects.toThrow();
  });
});

describe("the bundled CLI on the real runtime against devsite", () => {
  let site: Awaited<ReturnType<typeof startTestDevsite>>;
  let sb: Sandbox;
  const globalModules = () => join(sb.home, ".bun", "install", "global", "node_modules");
  beforeAll(async () => {
    site = await startTestDevsite();
    const token = await loginToken(site.url, "alice");
    const pkg = (name: string, version: string) =>
      publishFixture(
        site.url,
        token,
        { name, version, bin: { [name]: "cli.js" } },
        { "cli.js": `#!/usr/bin/env node\nconsole.log(${JSON.stringify(`${name} ${version}`)});\n` },
      );
    await pkg("alpha", "1.0.0");
    await pkg("vun", "1.2.0");
  }, 60_000);
  afterAll(() => site?.stop());
  beforeEach(async () => {
    sb = await makeSandbox();
    await writeFile(join(sb.home, ".vunrc"), JSON.stringify({ registry: site.url }));
  });
  afterEach(() => sb.cleanup());

  const vun = async (args: string[]) => {
    const r = await runCli(args, { cwd: sb.project, env: { ...sb.env, VUN_REGISTRY: undefined }, timeoutMs: 120_000 });
    return { ...r, stdout: stripAnsi(r.stdout), stderr: stripAnsi(r.stderr) };
  };
  const installedVersion = async (name: string) =>
    (await Bun.file(join(globalModules(), name, "package.json")).json().catch(() => undefined))?.version;

  test("add -g, then rm -g, of a package", async () => {
    const add = await vun(["add", "-g", "alpha"]);
    expect(add.code).toBe(0);
    expect(add.stdout).toStartWith("→ install -g alpha\n");
    expect(add.stdout).toEndWith("✔ installed alpha globally\n");
    expect(await installedVersion("alpha")).toBe("1.0.0");

    const rm = await vun(["rm", "-g", "alpha"]);
    expect(rm.code).toBe(0);
    expect(rm.stdout).toStartWith("→ uninstall -g alpha\n");
    expect(rm.stdout).toEndWith("✔ removed global alpha\n");
    expect(await folderExists(join(globalModules(), "alpha"))).toBe(false);
  }, 120_000);

  test("rm -g takes the CLI's package and every leftover of earlier installs away", async () => {
    expect((await vun(["install", "-g", "@quarn-it/vun"])).code).toBe(0);
    expect(await installedVersion("vun")).toBe("1.2.0");
    const planted = leftovers(sb.home).filter((path) => !path.startsWith(globalModules()));
    await plant(planted);
    const rm = await vun(["rm", "-g"]);
    expect(rm.code).toBe(0);
    expect(rm.stdout).toStartWith("→ uninstall -g vun\n");
    expect(rm.stdout).toEndWith("✔ removed global vun\n");
    for (const path of planted) expect(await exists(path)).toBe(false);
    expect(await folderExists(join(globalModules(), "vun"))).toBe(false);
  }, 120_000);

  test("rm -g with an option: refused, the CLI's package and leftovers stay", async () => {
    const planted = leftovers(sb.home);
    await plant(planted);
    const rm = await vun(["rm", "-g", "--dry-run"]);
    expect(rm.code).toBe(1);
    expect(rm.stderr).toContain('vun rm -g takes package names only, not the option "--dry-run"');
    expect(rm.stdout).toBe("");
    for (const path of planted) expect(await exists(path)).toBe(true);
  }, 60_000);

  test("upgrade without a Windows install: the runtime, then the CLI's package from the registry", async () => {
    const r = await vun(["upgrade"]);
    expect(r.code).toBe(0);
    const lines = r.stdout.split("\n");
    expect(lines.slice(0, 3)).toEqual(["Upgrading managed runtime to 1.3.12…", "✔ Runtime 1.3.12 ready", "→ install -g vun"]);
    expect(r.stdout).toEndWith("✔ installed vun globally\n");
    expect(await installedVersion("vun")).toBe("1.2.0");
  }, 120_000);
});
