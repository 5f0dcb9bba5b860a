// Vulnerability audit: the bulk advisory lookup, fix proposals and the report.
import type SemverModule from "semver";
import type { VunApi } from "../api";
import { c, severityColor } from "../colors";
import { isRecord, PUBLIC_NPM_REGISTRY, type LockEntry, type Lockfile } from "../config";
import { inert } from "../ui";
import { NetTimeoutError, request, shownAddress } from "../http";

export const SEVERITY_ORDER = ["info", "low", "moderate", "high", "critical"] as const;
export type Severity = (typeof SEVERITY_ORDER)[number];

export interface AuditHit {
  name: string;
  version: string;
  title: string;
  severity: Severity;
  vulnerable_versions?: string;
}

export interface FixProposal {
  name: string;
  from: string;
  to: string;
  breaking: boolean;
}

export function advisoryUrl(registry: string = PUBLIC_NPM_REGISTRY): string {
  return `${registry.replace(/\/+$/, "")}/-/npm/v1/security/advisories/bulk`;
}

// semver is loaded on first use so that commands which never compare versions start faster.
let semverModule: typeof SemverModule | undefined;
function semver(): typeof SemverModule {
  semverModule ??= require("semver") as typeof SemverModule;
  return semverModule;
}

export function asSeverity(raw: unknown): Severity {
  const text = typeof raw === "string" && raw !== "" ? raw.toLowerCase() : "moderate";
  return (SEVERITY_ORDER as readonly string[]).includes(text) ? (text as Severity) : "moderate";
}

function rank(severity: Severity): number {
  return SEVERITY_ORDER.indexOf(severity);
}

/**
 * Looks up every installed package in one request. Any failure counts as "no advisories";
 * `unavailable` hears why, so that a caller never reports a failed lookup as a clean one.
 */
/** What is said instead of a report when the advisories could not be looked up. */
export function uncheckedMessage(reason: string): string {
  return `vulnerabilities could not be checked: ${reason}`;
}

export async function auditPackages(
  packages: Record<string, LockEntry>,
  url: string = advisoryUrl(),
  unavailable: (reason: string) => void = () => {},
): Promise<AuditHit[]> {
  const names = Object.keys(packages);
  if (names.length === 0) return [];
  const body: Record<string, string[]> = {};
  // A hand-edited lockfile may hold anything; such entries are asked about with no version.
  const versionOf = (name: string) => {
    const entry: unknown = packages[name];
    return isRecord(entry) && typeof entry.version === "string" ? entry.version : "";
  };
  for (const name of names) body[name] = [versionOf(name)];

  const peer = { service: "The advisory service", address: url };
  const failed = (what: string) => unavailable(`${peer.service} at ${shownAddress(url)} ${what}`);
  let answer: unknown;
  try {
    const res = await request(
      url,
      {
        method: "POST",
        headers: { "content-type": "application/json", accept: "application/json", "user-agent": "vun-cli/1.0" },
        body: JSON.stringify(body),
      },
      peer,
    );
    if (!res.ok) {
      failed(`answered ${res.status}`);
      return [];
    }
    answer = JSON.parse(await res.text());
  } catch (err) {
    if (err instanceof NetTimeoutError) unavailable(err.message);
    else if (err instanceof SyntaxError) failed("sent an answer that is not JSON");
    else failed(`failed (${err instanceof Error ? err.message : String(err)})`);
    return [];
  }
  if (!isRecord(answer)) return [];

  const hits: AuditHit[] = [];
  for (const [name, advisories] of Object.entries(answer)) {
    if (!Array.isArray(advisories) || !Object.hasOwn(packages, name)) continue;
    for (const advisory of advisories) {
      if (!isRecord(advisory)) continue;
      const hit: AuditHit = {
        name,
        version: versionOf(name),
        title: typeof advisory.title === "string" && advisory.title !== "" ? advisory.title : "Known vulnerability",
        severity: asSeverity(advisory.severity),
      };
      if (typeof advisory.vulnerable_versions === "string") hit.vulnerable_versions = advisory.vulnerable_versions;
      hits.push(hit);
    }
  }
  // Array sort is stable: equal severities keep the answer's order.
  return hits.sort((a, b) => rank(b.severity) - rank(a.severity));
}

export function versionIsVulnerable(version: string, hits: readonly AuditHit[]): boolean {
  const { satisfies } = semver();
  return hits.some((hit) => Boolean(hit.vulnerable_versions) && satisfies(version, hit.vulnerable_versions!, { includePrerelease: true }));
}

/** The ranges under which the project asks for `name`: its own, then every installed package's. */
export function parentRanges(name: string, lock: Lockfile, topLevel: Record<string, string>): string[] {
  const ranges: string[] = [];
  const own = topLevel[name];
  if (typeof own === "string" && own !== "") ranges.push(own);
  for (const entry of Object.values(lock.packages)) {
    const range = isRecord(entry) && isRecord(entry.dependencies) ? entry.dependencies[name] : undefined;
    if (typeof range === "string" && range !== "") ranges.push(range);
  }
  return ranges;
}

export async function proposeFixes(
  api: Pick<VunApi, "getPackage">,
  lock: Lockfile,
  hits: readonly AuditHit[],
  topLevel: Record<string, string>,
  force = false,
): Promise<FixProposal[]> {
  const { valid, compare, gte, satisfies } = semver();
  const groups = new Map<string, AuditHit[]>();
  for (const hit of hits) {
    const group = groups.get(hit.name);
    if (group) group.push(hit);
    else groups.set(hit.name, [hit]);
  }

  const proposals: FixProposal[] = [];
  for (const [name, ownHits] of groups) {
    const entry: unknown = lock.packages[name];
    const installed = isRecord(entry) && typeof entry.version === "string" ? entry.version : undefined;
    if (installed === undefined) continue;
    const record = await api.getPackage(name);
    if (!record) continue;
    const candidates = (Array.isArray(record.versions) ? record.versions : [])
      .map((v) => v?.version)
      .filter((v): v is string => typeof v === "string" && valid(v) !== null)
      .sort(compare);
    const safe = candidates.filter((v) => !versionIsVulnerable(v, ownHits));
    if (safe.length === 0) continue;

    const ranges = parentRanges(name, lock, topLevel);
    const inRange = (v: string) => ranges.every((range) => satisfies(v, range));
    const safeInRange = safe.filter(inRange);

    let target = safeInRange.find((v) => gte(v, installed)) ?? safeInRange.at(-1);
    let breaking = false;
    if (target === undefined && force) {
      target = safe.find((v) => gte(v, installed)) ?? safe.at(-1);
      breaking = true;
    }
    if (target === undefined || target === installed) continue;
    proposals.push({ name, from: installed, to: target, breaking });
  }
  return proposals.sort((a, b) => a.name.localeCompare(b.name));
}

export function countBySeverity(hits: readonly AuditHit[]): Record<Severity, number> {
  const counts: Record<Severity, number> = { info: 0, low: 0, moderate: 0, high: 0, critical: 0 };
  for (const hit of hits) counts[hit.severity] += 1;
  return counts;
}

function severitySummary(counts: Record<Severity, number>): string {
  return SEVERITY_ORDER.filter((s) => counts[s] > 0)
    .map((s) => severityColor(s)(`${counts[s]} ${s}`))
    .join(", ");
}

const MAX_PACKAGE_LINES = 8;

export function formatAuditReport(hits: readonly AuditHit[], fixes: readonly FixProposal[] = []): string {
  if (hits.length === 0) return c.green("found 0 vulnerabilities");

  const lines: string[] = [""];
  const noun = hits.length === 1 ? "vulnerability" : "vulnerabilities";
  lines.push(`${c.bold(`found ${hits.length} ${noun}`)} (${severitySummary(countBySeverity(hits))})`);

  interface Affected {
    name: string;
    version: string;
    hits: AuditHit[];
    highest: number;
  }
  const byName = new Map<string, Affected>();
  for (const hit of hits) {
    let pkg = byName.get(hit.name);
    if (!pkg) {
      pkg = { name: hit.name, version: hit.version, hits: [], highest: -1 };
      byName.set(hit.name, pkg);
    }
    pkg.hits.push(hit);
    pkg.highest = Math.max(pkg.highest, rank(hit.severity));
  }
  const affected = [...byName.values()].sort((a, b) => b.highest - a.highest);
  const fixFor = new Map<string, FixProposal>();
  for (const fix of fixes) if (!fixFor.has(fix.name)) fixFor.set(fix.name, fix);

  for (const pkg of affected.slice(0, MAX_PACKAGE_LINES)) {
    const fix = fixFor.get(pkg.name);
    const hint = fix
      ? c.green(` → ${inert(fix.to)}${fix.breaking ? " (breaking)" : ""}`)
      : c.dim("  (no fix available)");
    lines.push(`  ${c.bold(inert(pkg.name))}@${c.dim(inert(pkg.version))}  ${severitySummary(countBySeverity(pkg.hits))}${hint}`);
  }
  if (affected.length > MAX_PACKAGE_LINES) {
    lines.push(`  ${c.dim(`… and ${affected.length - MAX_PACKAGE_LINES} more packages`)}`);
  }

  const safeFixes = fixes.filter((f) => !f.breaking).length;
  const breakingFixes = fixes.length - safeFixes;
  if (safeFixes > 0) {
    lines.push(c.cyan(`  ${safeFixes} ${safeFixes === 1 ? "vulnerability" : "vulnerabilities"} fixable with:`));
    lines.push(`    ${c.bold("vun audit fix")}`);
  }
  if (breakingFixes > 0) {
    lines.push(c.yellow(`  ${breakingFixes} require a breaking update:`));
    lines.push(`    ${c.bold("vun audit fix --force")}`);
  }
  if (safeFixes === 0 && breakingFixes === 0) {
    lines.push(c.dim("  No automatic fixes available for these advisories."));
  }
  return lines.join("\n");
}
