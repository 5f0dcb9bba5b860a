// The audit commands: report the installed packages' known vulnerabilities, and apply fixes.
import type { VunApi } from "../api";
import { c } from "../colors";
import { isRecord, loadLockfile, readPackageJson, writePackageJson, type Lockfile } from "../config";
import { inert, type Ui } from "../ui";
import { auditPackages, formatAuditReport, proposeFixes, uncheckedMessage, type AuditHit, type FixProposal } from "./audit";
import { installAll } from "./dependencies";
import { mergeOverrides, readOverrides, topLevelDeps } from "./manifest";
import { asUi, setStatus } from "./shared";

interface Findings {
  lock: Lockfile;
  hits: AuditHit[];
  topLevel: Record<string, string>;
}

async function gatherFindings(api: Pick<VunApi, "getPackage">, cwd: string, ui: Ui): Promise<Findings> {
  let lock = await loadLockfile(cwd);
  if (Object.keys(lock.packages).length === 0) lock = await installAll(api, cwd, ui, { skipAudit: true });
  setStatus(ui, "checking vulnerabilities…");
  let unchecked: string | undefined;
  const hits = await auditPackages(lock.packages, undefined, (reason) => (unchecked = reason));
  // A lookup that failed is no clean report: the command fails before anything is written.
  if (unchecked !== undefined) {
    ui.clearStatus();
    throw new Error(uncheckedMessage(unchecked));
  }
  const topLevel = topLevelDeps(await readPackageJson(cwd));
  return { lock, hits, topLevel };
}

export async function runAudit(
  api: Pick<VunApi, "getPackage">,
  cwd: string = process.cwd(),
  log?: Partial<Ui>,
): Promise<{ hits: AuditHit[]; fixes: FixProposal[] }> {
  const ui = asUi(log);
  const { lock, hits, topLevel } = await gatherFindings(api, cwd, ui);
  const fixes = hits.length > 0 ? await proposeFixes(api, lock, hits, topLevel, true) : [];
  ui.clearStatus();
  ui.info(formatAuditReport(hits, fixes));
  return { hits, fixes: fixes.filter((f) => !f.breaking) };
}

export async function auditFix(
  api: Pick<VunApi, "getPackage">,
  cwd: string = process.cwd(),
  log?: Partial<Ui>,
  force = false,
): Promise<{ applied: FixProposal[]; lock: Lockfile }> {
  const ui = asUi(log);
  const { lock, hits, topLevel } = await gatherFindings(api, cwd, ui);
  const fixes = await proposeFixes(api, lock, hits, topLevel, force);
  ui.clearStatus();
  const applicable = force ? fixes : fixes.filter((f) => !f.breaking);

  if (applicable.length === 0) {
    const all = hits.length > 0 ? await proposeFixes(api, lock, hits, topLevel, true) : [];
    ui.info(formatAuditReport(hits, all));
    ui.warn(force ? "no fixes available" : "no non-breaking fixes — try vun audit fix --force");
    return { applied: [], lock };
  }

  const pkg = await readPackageJson(cwd);
  // The fields are changed in place; one the manifest lacks is not added.
  const deps: Record<string, unknown> = isRecord(pkg.dependencies) ? pkg.dependencies : {};
  const devDeps: Record<string, unknown> = isRecord(pkg.devDependencies) ? pkg.devDependencies : {};
  const overrideChanges: Record<string, string> = {};
  const preferred: Record<string, string> = {};
  const hasRange = (map: Record<string, unknown>, name: string) => typeof map[name] === "string" && map[name] !== "";

  for (const fix of applicable) {
    ui.info(
      `${c.green("fix")} ${c.bold(inert(fix.name))} ${c.dim(inert(fix.from))} ${c.cyan("→")} ${c.green(inert(fix.to))}${fix.breaking ? c.yellow(" (breaking)") : ""}`,
    );
    if (hasRange(deps, fix.name)) deps[fix.name] = `^${fix.to}`;
    else if (hasRange(devDeps, fix.name)) devDeps[fix.name] = `^${fix.to}`;
    else overrideChanges[fix.name] = fix.to;
    preferred[fix.name] = fix.to;
  }

  if (Object.keys({ ...readOverrides(pkg), ...overrideChanges }).length > 0) {
    pkg.overrides = mergeOverrides(pkg.overrides, overrideChanges, ui);
  }
  await writePackageJson(pkg, cwd);

  const newLock = await installAll(api, cwd, ui, { preferredVersions: preferred });
  return { applied: applicable, lock: newLock };
}
