// Global installs and removals through the runtime's own store. The CLI's own package
// is the exception: with a Windows install it is that executable that gets updated or
// removed, and removing it globally also sweeps what earlier global installs left.
import { rm } from "node:fs/promises";
import { join } from "node:path";
import type { VunApi } from "../api";
import { c } from "../colors";
import { homeDir, loadConfig, stateDir } from "../config";
import { installRegistry } from "../runtime/registryConfig";
import type { Ui } from "../ui";
import { asUi, parsePackageSpec } from "./shared";

const SELF = "vun";
const selfName = (name: string) => (name === "@quarn-it/vun" ? SELF : name);

/** What the Windows install offers here; tests stand in for it, the CLI uses the real one. */
export interface WindowsInstallOps {
  present(): Promise<boolean>;
  update(ui: Ui): Promise<void>;
  uninstall(ui: Ui): Promise<void>;
}

export const windowsInstall: WindowsInstallOps = {
  present: async () => (await import("../windows/host")).hasWindowsExeInstall(),
  update: async (ui) => (await import("../windows/selfUpdate")).updateWindowsExe(ui),
  uninstall: async (ui) => (await import("../windows/removal")).uninstallWindowsExe(ui),
};

export function runtimeGlobalPrefix(): string {
  return join(stateDir(), "global");
}

export async function installGlobalPackages(
  _api: VunApi | undefined,
  specs: string[],
  log?: Partial<Ui>,
  windows: WindowsInstallOps = windowsInstall,
): Promise<void> {
  if (specs.length === 0) throw new Error("global install requires at least one package name");
  const ui = asUi(log);
  const parsed = specs.map((spec) => {
    const { name, range } = parsePackageSpec(spec);
    return { name: selfName(name), range };
  });
  const self = parsed.filter((p) => p.name === SELF);
  const others = parsed.filter((p) => p.name !== SELF);
  if (self.length > 0) {
    // The Windows executable always goes to the newest release; ranges do not apply.
    if (await windows.present()) await windows.update(ui);
    else await runtimeGlobalInstall(self, ui);
  }
  if (others.length > 0) await runtimeGlobalInstall(others, ui);
}

async function runtimeGlobalInstall(specs: { name: string; range: string }[], ui: Ui): Promise<void> {
  const runtimeSpecs = specs.map(({ name, range }) => (range === "latest" ? name : `${name}@${range}`));
  const registry = await installRegistry(await loadConfig());
  ui.clearStatus();
  ui.info(`${c.dim("→")} install -g ${runtimeSpecs.join(", ")}`);
  const code = await registry.spawn({ args: ["add", "-g", ...runtimeSpecs], brandOutput: true });
  if (code !== 0) throw new Error(`global install failed (exit ${code})`);
  ui.success(`installed ${runtimeSpecs.join(", ")} globally`);
}

export async function removeGlobalPackages(
  specs: string[],
  log?: Partial<Ui>,
  windows: WindowsInstallOps = windowsInstall,
): Promise<void> {
  // An option is never a package name; read as "no names" it would remove the CLI itself.
  const option = specs.find((spec) => spec.startsWith("-"));
  if (option !== undefined) {
    throw new Error(`vun rm -g takes package names only, not the option ${JSON.stringify(option)}; run vun rm -g alone to remove VUN itself.`);
  }
  const ui = asUi(log);
  const targets = specs.length === 0 ? [SELF] : [...new Set(specs.map((spec) => selfName(parsePackageSpec(spec).name)))];
  const registry = await installRegistry(await loadConfig(), process.cwd(), { writeFiles: false });
  const includesSelf = targets.includes(SELF);
  const others = targets.filter((name) => name !== SELF);
  const windowsRemoved = includesSelf && (await windows.present());
  if (windowsRemoved) await windows.uninstall(ui);

  const runtimeTargets = includesSelf && !windowsRemoved ? [...others, SELF] : others;
  const failed: { name: string; code: number }[] = [];
  for (const name of runtimeTargets) {
    ui.clearStatus();
    ui.info(`${c.dim("→")} uninstall -g ${c.bold(name)}`);
    // One failure does not stop the others; it is reported once they have run.
    const code = await registry.spawn({ args: ["remove", "-g", name], brandOutput: true });
    if (code !== 0) failed.push({ name, code });
  }
  if (includesSelf) await scrubCliGlobalLeftovers();
  ui.clearStatus();
  if (failed.length > 0) {
    const names = failed.map((f) => f.name).join(", ");
    throw new Error(`global remove of ${names} failed (exit ${failed[0]!.code})`);
  }
  if (windowsRemoved && others.length === 0) return;
  ui.success(includesSelf && specs.length === 0 ? "removed global vun" : `removed global ${targets.join(", ")}`);
}

const gone = (path: string, recursive = false) => rm(path, { recursive, force: true });

export async function removeGlobalBinShims(bin: string, prefix: string): Promise<void> {
  const shims = [
    join(prefix, bin),
    join(prefix, `${bin}.cmd`),
    join(prefix, `${bin}.ps1`),
    join(prefix, "bin", bin),
    join(prefix, "node_modules", ".bin", bin),
    join(prefix, "node_modules", ".bin", `${bin}.cmd`),
    join(prefix, "node_modules", ".bin", `${bin}.ps1`),
  ];
  await Promise.all(shims.map((shim) => gone(shim)));
}

/** Deletes what earlier global installs of the CLI left; the last three places are best effort. */
export async function scrubCliGlobalLeftovers(): Promise<void> {
  const home = homeDir();
  // Built from the home folder, not APPDATA, on every host.
  const npmPrefix = join(home, "AppData", "Roaming", "npm");
  await removeGlobalBinShims(SELF, runtimeGlobalPrefix());
  await removeGlobalBinShims(SELF, npmPrefix);
  await gone(join(runtimeGlobalPrefix(), "node_modules", SELF), true);
  for (const folder of [
    join(home, ".bun", "install", "global", "node_modules", SELF),
    join(npmPrefix, "node_modules", "@quarn-it", "vun"),
    join(npmPrefix, "node_modules", SELF),
  ]) {
    await gone(folder, true).catch(() => {});
  }
}
