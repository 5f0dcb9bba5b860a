// Fix proposals and the report for 500 advisory hits over 100 packages, against devsite,
// beside the bare cost of the 100 package-record requests that proposeFixes must make.
// Run: bun bench/audit.ts
import "../cli/test/preload";
import { VunApi } from "../cli/src/api";
import { formatAuditReport, proposeFixes, type AuditHit } from "../cli/src/packages/audit";
import type { Lockfile } from "../cli/src/config";
import { loginToken, publishFixture, startTestDevsite } from "../devsite/testing";

const PACKAGES = 100;
const HITS_PER_PACKAGE = 5;
const VERSIONS = ["1.0.0", "1.0.1", "1.1.0", "1.2.0", "2.0.0", "2.1.0"];
const RUNS = Number(process.env.VUN_BENCH_RUNS ?? 7);
const SEVERITIES = ["info", "low", "moderate", "high", "critical"] as const;

const site = await startTestDevsite();
try {
  const token = await loginToken(site.url, "bench");
  const lock: Lockfile = { lockfileVersion: 1, packages: {} };
  const topLevel: Record<string, string> = {};
  const hits: AuditHit[] = [];
  for (let i = 0; i < PACKAGES; i++) {
    const name = i % 5 === 0 ? `@audit/pkg-${i}` : `audit-pkg-${i}`;
    for (const version of VERSIONS) await publishFixture(site.url, token, { name, version }, {});
    lock.packages[name] = { version: "1.0.0", resolved: name, integrity: "", source: "vun" };
    if (i % 2 === 0) topLevel[name] = "^1.0.0";
    for (let h = 0; h < HITS_PER_PACKAGE; h++) {
      // Mixed outcomes: some fixable in range, some only with a major bump, some not at all.
      const vulnerable = i % 3 === 0 ? "<1.1.0" : i % 3 === 1 ? "<2.0.0" : "*";
      hits.push({ name, version: "1.0.0", title: `advisory ${h}`, severity: SEVERITIES[(i + h) % 5]!, vulnerable_versions: vulnerable });
    }
  }
  const api = new VunApi({ registry: site.url });

  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
  const propose: number[] = [];
  const fetchOnly: number[] = [];
  const format: number[] = [];
  let fixes = await proposeFixes(api, lock, hits, topLevel, true);
  for (let r = 0; r < RUNS; r++) {
    let t = performance.now();
    fixes = await proposeFixes(api, lock, hits, topLevel, true);
    propose.push(performance.now() - t);

    t = performance.now();
    for (const name of Object.keys(lock.packages)) await api.getPackage(name);
    fetchOnly.push(performance.now() - t);

    t = performance.now();
    for (let k = 0; k < 100; k++) formatAuditReport(hits, fixes);
    format.push((performance.now() - t) / 100);
  }
  const p = median(propose);
  const f = median(fetchOnly);
  console.log(`audit of ${hits.length} hits over ${PACKAGES} packages (${VERSIONS.length} versions each) against devsite, median of ${RUNS} runs`);
  console.log(`  proposeFixes (force)            ${p.toFixed(1)} ms  -> ${fixes.length} proposals (${fixes.filter((x) => x.breaking).length} breaking)`);
  console.log(`  the 100 record requests alone   ${f.toFixed(1)} ms`);
  console.log(`  proposeFixes / requests alone   ${(p / f).toFixed(2)}x  (own work ${(p - f).toFixed(1)} ms)`);
  console.log(`  formatAuditReport               ${median(format).toFixed(3)} ms per report`);
} finally {
  await site.stop();
}
