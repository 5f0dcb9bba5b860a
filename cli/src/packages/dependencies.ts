// The dependency commands: install/add/update/remove decisions and carrying them out
// through the runtime.
import { isAbsolute, join, relative } from "node:path";
import type { VunApi } from "../api";
import { c } from "../colors";
import { loadConfig, readPackageJson, writePackageJson, type CliConfig, type Lockfile } from "../config";
import { nextRuntimeStart } from "../runtime/bridge";
import { installRegistry, runtimePm, type InstallRegistry } from "../runtime/registryConfig";
import { createUi, type Ui } from "../ui";
import { asUi, parsePackageSpec, setStatus } from "./shared";
import { auditPackages, formatAuditReport, proposeFixes, uncheckedMessage } from "./audit";
import { syncLockFromNodeModules, warmLockfileWriter } from "./lockfile";
import { ensurePackageJson, guardPackageJson, mergeOverrides, nodeModulesPath, stripFromPackageJson, topLevelDeps } from "./manifest";

export const CLI_SELF_NAMES: readonly string[] = ["@quarn-it/vun", "vun"];

// ---------------------------------------------------------------- small shared pieces

export function isCliSelfName(name: string): boolean {
  return CLI_SELF_NAMES.includes(name);
}

// ---------------------------------------------------------------- command decisions

/** One thing a dependency command does; a command line becomes a list of these. */
export type Step =
  | { op: "installGlobal"; specs: string[] }
  | { op: "removeGlobal"; specs: string[] }
  | { op: "add"; specs: string[] }
  | { op: "remove"; names: string[] }
  | { op: "usage" }
  | { op: "forward"; args: string[] };

export type DependencyCommand = "install" | "add" | "update" | "remove";

/** What of the registry client the dependency commands use (the audit's fix proposals). */
type RegistryClient = Pick<VunApi, "getPackage">;

export const REMOVE_USAGE = "Usage: vun rm <name>   or   vun rm -g";

const isOption = (arg: string) => arg.startsWith("-");
const isGlobalFlag = (arg: string) => arg === "-g" || arg === "--global";

/** What a dependency command does with the user's arguments (those after the command word). */
export function planCommand(command: DependencyCommand, args: readonly string[]): Step[] {
  const operands = args.filter((a) => !isOption(a));
  const hasOption = args.some(isOption);
  const global = args.some(isGlobalFlag);

  switch (command) {
    case "install":
      if (global && operands.length > 0) return [{ op: "installGlobal", specs: operands }];
      if (operands.length > 0 && !hasOption) return [{ op: "add", specs: operands }];
      return [{ op: "forward", args: ["install", ...args] }];
    case "add":
      if (global) return [{ op: "installGlobal", specs: operands }];
      if (operands.length > 0 && !hasOption) return [{ op: "add", specs: operands }];
      return [{ op: "forward", args: ["add", ...args] }];
    case "remove":
      // Options go along, so that the removal can refuse them rather than read them as "no names".
      if (global) return [{ op: "removeGlobal", specs: args.filter((a) => !isGlobalFlag(a)) }];
      if (operands.length === 0) return [{ op: "usage" }];
      if (!hasOption) return [{ op: "remove", names: operands }];
      return [{ op: "forward", args: ["remove", ...args] }];
    case "update": {
      const selfSpecs = operands.filter((a) => isCliSelfName(parsePackageSpec(a).name));
      const others = args.filter((a) => !isGlobalFlag(a) && !selfSpecs.includes(a));
      const steps: Step[] = [];
      if (selfSpecs.length > 0) steps.push({ op: "installGlobal", specs: selfSpecs });
      const otherOperands = others.some((a) => !isOption(a));
      if (selfSpecs.length > 0 && !otherOperands) return steps;
      steps.push({ op: "forward", args: ["update", ...(operands.length === 0 ? args : others)] });
      return steps;
    }
  }
}

/**
 * Carries out a command's steps in the current folder; ends the process when the runtime
 * fails. `api` makes the registry client, on the first step that asks the registry itself.
 */
export async function runSteps(steps: readonly Step[], api: () => Promise<RegistryClient>): Promise<void> {
  const cwd = process.cwd();
  const ui = createUi();
  let made: Promise<RegistryClient> | undefined;
  const client: RegistryClient = { getPackage: async (name) => (await (made ??= api())).getPackage(name) };
  for (const step of steps) {
    switch (step.op) {
      case "installGlobal":
        await (await import("./global")).installGlobalPackages(undefined, step.specs, ui);
        break;
      case "removeGlobal":
        await (await import("./global")).removeGlobalPackages(step.specs, ui);
        break;
      case "add":
        await finishAdd(takeEarlyRun(step, cwd) ?? beginAdd(step.specs, cwd, ui), step.specs, cwd, ui);
        break;
      case "remove":
        for (const name of step.names) await removePackage(name, cwd, ui);
        break;
      case "usage":
        process.stderr.write(`${REMOVE_USAGE}\n`);
        process.exit(1);
      case "forward":
        await finishForward(takeEarlyRun(step, cwd) ?? beginForward(step.args, cwd), cwd);
        break;
    }
  }
}

/** A runtime run under way: its exit code to come, and the manifest guard. */
interface RuntimeRun {
  code: Promise<number>;
  settle: () => Promise<void>;
}

/** The guard taken, then the run started; its failure is for the one who awaits the code. */
async function guardedRun(cwd: string, spawn: () => Promise<number>): Promise<RuntimeRun> {
  warmLockfileWriter(cwd);
  const settle = await guardPackageJson(cwd);
  const code = spawn();
  code.catch(() => {});
  return { code, settle };
}

function beginForward(args: readonly string[], cwd: string): Promise<RuntimeRun> {
  return guardedRun(cwd, () => runtimePm([...args]));
}

async function finishForward(run: Promise<RuntimeRun>, cwd: string): Promise<void> {
  const { code, settle } = await run;
  const exitCode = await code;
  await settle();
  if (exitCode !== 0) process.exit(exitCode);
  await syncLockFromNodeModules(cwd);
}

/** The steps that can start before the parser loads: they need nothing from the handler. */
type EarlyStep = Extract<Step, { op: "forward" | "add" }>;

/** The run that startEarly began, with the step and folder it was begun for. */
let early: { step: string; cwd: string; run: Promise<RuntimeRun> } | undefined;

/**
 * Begins the runtime's run for a command line that is one forwarded step or one add
 * (`vun install` and its options, `vun add <packages>`) before the parser and the handler
 * load; the handler's runSteps then joins it. Resolves once the child is running or the
 * run has failed (the failure is the handler's to report); resolves at once for any other
 * command line.
 */
export function startEarly(command: DependencyCommand, args: readonly string[]): Promise<void> {
  const steps = planCommand(command, args);
  const step = steps[0];
  if (steps.length !== 1 || (step?.op !== "forward" && step?.op !== "add")) return Promise.resolve();
  const cwd = process.cwd();
  const started = nextRuntimeStart();
  const run = step.op === "forward" ? beginForward(step.args, cwd) : beginAdd(step.specs, cwd, createUi());
  run.catch(() => {});
  early = { step: JSON.stringify(step), cwd, run };
  return Promise.race([started, run.then(({ code }) => code)]).then(
    () => {},
    () => {},
  );
}

function takeEarlyRun(step: EarlyStep, cwd: string): Promise<RuntimeRun> | undefined {
  const taken = early;
  early = undefined;
  return taken && taken.step === JSON.stringify(step) && taken.cwd === cwd ? taken.run : undefined;
}

// ---------------------------------------------------------------- project operations

export async function prepareRuntimeInstall(cwd: string): Promise<{ config: CliConfig; registry: InstallRegistry }> {
  const config = await loadConfig();
  return { config, registry: await installRegistry(config, cwd) };
}

export interface InstallOptions {
  preferredVersions?: Record<string, string>;
  skipAudit?: boolean;
}

export async function installAll(
  api: RegistryClient,
  cwd: string = process.cwd(),
  log?: Partial<Ui>,
  options: InstallOptions = {},
): Promise<Lockfile> {
  const ui = asUi(log);
  await ensurePackageJson(cwd, ui);
  const preferred = options.preferredVersions ?? {};
  if (Object.keys(preferred).length > 0) {
    const pkg = await readPackageJson(cwd);
    pkg.overrides = mergeOverrides(pkg.overrides, preferred, ui);
    await writePackageJson(pkg, cwd);
  }
  const { registry } = await prepareRuntimeInstall(cwd);
  ui.clearStatus();
  ui.info(`${c.dim("→")} installing dependencies…`);

  const started = performance.now();
  warmLockfileWriter();
  const code = await registry.spawn({ args: ["install"], cwd, brandOutput: true });
  if (code !== 0) throw new Error(`install failed (exit ${code})`);
  const lock = await syncLockFromNodeModules(cwd);
  const count = Object.keys(lock.packages).length;
  const seconds = ((performance.now() - started) / 1000).toFixed(1);
  ui.success(`added ${c.bold(String(count))} ${count === 1 ? "package" : "packages"} in ${seconds}s`);

  if (!options.skipAudit) {
    setStatus(ui, "checking vulnerabilities…");
    let unchecked: string | undefined;
    const hits = await auditPackages(lock.packages, undefined, (reason) => (unchecked = reason));
    const topLevel = topLevelDeps(await readPackageJson(cwd));
    const fixes = hits.length > 0 ? await proposeFixes(api, lock, hits, topLevel, true) : [];
    ui.clearStatus();
    // The install itself succeeded; only the report is missing.
    if (unchecked !== undefined) ui.warn(uncheckedMessage(unchecked));
    else ui.info(formatAuditReport(hits, fixes));
  }
  return lock;
}

export async function addPackages(
  api: RegistryClient,
  specs: string[],
  cwd: string = process.cwd(),
  log?: Partial<Ui>,
): Promise<Lockfile> {
  if (specs.length === 0) return installAll(api, cwd, log);
  const ui = asUi(log);
  return finishAdd(beginAdd(specs, cwd, ui), specs, cwd, ui);
}

async function beginAdd(specs: readonly string[], cwd: string, ui: Ui): Promise<RuntimeRun> {
  await ensurePackageJson(cwd, ui);
  const { registry } = await prepareRuntimeInstall(cwd);
  ui.clearStatus();
  ui.info(`${c.dim("→")} add ${specs.join(", ")}`);
  return guardedRun(cwd, () => registry.spawn({ args: ["add", ...specs], cwd, brandOutput: true }));
}

async function finishAdd(run: Promise<RuntimeRun>, specs: readonly string[], cwd: string, ui: Ui): Promise<Lockfile> {
  const { code, settle } = await run;
  const exitCode = await code;
  await settle();
  if (exitCode !== 0) throw new Error(`add failed (exit ${exitCode})`);
  for (const spec of specs) ui.info(`${c.green("+")} ${c.bold(parsePackageSpec(spec).name)}`);
  return syncLockFromNodeModules(cwd);
}

export async function removePackage(name: string, cwd: string = process.cwd(), log?: Partial<Ui>): Promise<void> {
  const ui = asUi(log);
  const { registry } = await prepareRuntimeInstall(cwd);
  ui.clearStatus();
  ui.info(`${c.dim("→")} remove ${c.bold(name)}`);
  warmLockfileWriter();
  const settle = await guardPackageJson(cwd);
  const code = await registry.spawn({ args: ["remove", name], cwd, brandOutput: true });
  await settle();
  if (code === 0) {
    await syncLockFromNodeModules(cwd);
    ui.success(`removed ${c.bold(name)}`);
    return;
  }
  ui.warn("runtime remove failed (often a missing cache tarball) — updating package.json and reinstalling");
  if (!(await stripFromPackageJson(name, cwd))) throw new Error(`remove failed: ${name} is not listed in package.json`);
  // Only ever a package's own folder: a name such as "@scope/.." or "../x" must not
  // reach node_modules itself or anything outside it.
  const modules = join(cwd, "node_modules");
  const folder = nodeModulesPath(cwd, name);
  const inside = relative(modules, folder);
  if (inside !== "" && !inside.startsWith("..") && !isAbsolute(inside)) {
    const { rm } = await import("node:fs/promises");
    await rm(folder, { recursive: true, force: true });
  }
  const reinstall = await registry.spawn({ args: ["install"], cwd, brandOutput: true });
  if (reinstall !== 0) {
    throw new Error(
      `remove failed (exit ${code}); reinstall also failed. Try deleting node_modules and the lockfile, then vun i`,
    );
  }
  await syncLockFromNodeModules(cwd);
  ui.success(`removed ${c.bold(name)}`);
}
