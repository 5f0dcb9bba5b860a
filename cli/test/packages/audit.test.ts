import { afterAll, beforeAll, describe, expect, test } from "bun:test";
import {
  asSeverity,
  auditPackages,
  countBySeverity,
  formatAuditReport,
  parentRanges,
  proposeFixes,
  versionIsVulnerable,
  type AuditHit,
  type FixProposal,
} from "../../src/packages/audit";
import type { Lockfile } from "../../src/config";
import { advisory, startAdvisoryService, type AdvisoryService } from "../../../tests/support/advisory-service";
import { stripAnsi } from "../support";

const hit = (name: string, version: string, severity: AuditHit["severity"], vulnerable_versions?: string): AuditHit => ({
  name,
  version,
  title: `issue in ${name}`,
  severity,
  ...(vulnerable_versions ? { vulnerable_versions } : {}),
});

const report = (hits: AuditHit[], fixes: FixProposal[] = []) => stripAnsi(formatAuditReport(hits, fixes));

describe("formatAuditReport", () => {
  test("the documented example, character for character", () => {
    const hits = [hit("alpha", "1.0.0", "high"), hit("alpha", "1.0.0", "high"), hit("beta", "2.1.0", "moderate")];
    expect(report(hits, [{ name: "alpha", from: "1.0.0", to: "1.0.5", breaking: false }])).toBe(
      [
        "",
        "found 3 vulnerabilities (1 moderate, 2 high)",
        "  alpha@1.0.0  2 high → 1.0.5",
        "  beta@2.1.0  1 moderate  (no fix available)",
        "  1 vulnerability fixable with:",
        "    vun audit fix",
      ].join("\n"),
    );
  });

  test.each([
    ["no hits", [], [], "found 0 vulnerabilities"],
    [
      "one hit: singular heading, no fixes",
      [hit("gamma", "0.1.0", "low")],
      [],
      "\nfound 1 vulnerability (1 low)\n  gamma@0.1.0  1 low  (no fix available)\n  No automatic fixes available for these advisories.",
    ],
    [
      "breaking and non-breaking footers, packages ordered by highest severity",
      [hit("a", "1.0.0", "moderate"), hit("b", "1.0.0", "critical"), hit("a", "1.0.0", "info"), hit("c", "3.0.0", "moderate")],
      [
        { name: "a", from: "1.0.0", to: "2.0.0", breaking: true },
        { name: "b", from: "1.0.0", to: "1.0.1", breaking: false },
        { name: "c", from: "3.0.0", to: "3.1.0", breaking: false },
      ],
      [
        "",
        "found 4 vulnerabilities (1 info, 2 moderate, 1 critical)",
        "  b@1.0.0  1 critical → 1.0.1",
        "  a@1.0.0  1 info, 1 moderate → 2.0.0 (breaking)",
        "  c@3.0.0  1 moderate → 3.1.0",
        "  2 vulnerabilities fixable with:",
        "    vun audit fix",
        "  1 require a breaking update:",
        "    vun audit fix --force",
      ].join("\n"),
    ],
    [
      "names and versions from a package or the registry shown inert",
      [hit("ev\x1B[2Jil", "1.0.0\r\x1B]0;t\x07", "low")],
      [{ name: "ev\x1B[2Jil", from: "1.0.0", to: "1.0.1\u202E", breaking: false }],
      [
        "",
        "found 1 vulnerability (1 low)",
        "  ev\\x1B[2Jil@1.0.0\\x0D\\x1B]0;t\\x07  1 low → 1.0.1\\u202E",
        "  1 vulnerability fixable with:",
        "    vun audit fix",
      ].join("\n"),
    ],
  ])("%s", (_label, hits, fixes, expected) => {
    expect(report(hits as AuditHit[], fixes as FixProposal[])).toBe(expected as string);
  });

  test.each([
    [9, "… and 1 more packages"],
    [10, "… and 2 more packages"],
  ])("%i affected packages: 8 lines and the rest counted", (count, tail) => {
    const hits = Array.from({ length: count }, (_, i) => hit(`p${i}`, "1.0.0", "low"));
    const lines = report(hits).split("\n");
    expect(lines.filter((l) => /^  p\d@/.test(l))).toHaveLength(8);
    expect(lines).toContain(`  ${tail}`);
    expect(lines[1]).toBe(`found ${count} vulnerabilities (${count} low)`);
  });

  test("colours: bold heading, severities in their colours, hints green or dim", () => {
    const stdout = process.stdout as { isTTY?: boolean };
    const saved = { tty: stdout.isTTY, noColor: process.env.NO_COLOR, force: process.env.FORCE_COLOR };
    stdout.isTTY = true;
    delete process.env.NO_COLOR;
    delete process.env.FORCE_COLOR;
    try {
      const text = formatAuditReport(
        [hit("alpha", "1.0.0", "high"), hit("beta", "2.1.0", "critical")],
        [{ name: "alpha", from: "1.0.0", to: "1.0.5", breaking: false }],
      );
      const [empty, heading, beta, alpha, footer, command] = text.split("\n");
      expect(empty).toBe("");
      expect(heading).toBe("\x1B[1mfound 2 vulnerabilities\x1B[0m (\x1B[31m1 high\x1B[0m, \x1B[1m\x1B[31m1 critical\x1B[0m\x1B[0m)");
      expect(beta).toBe("  \x1B[1mbeta\x1B[0m@\x1B[2m2.1.0\x1B[0m  \x1B[1m\x1B[31m1 critical\x1B[0m\x1B[0m\x1B[2m  (no fix available)\x1B[0m");
      expect(alpha).toBe("  \x1B[1malpha\x1B[0m@\x1B[2m1.0.0\x1B[0m  \x1B[31m1 high\x1B[0m\x1B[32m → 1.0.5\x1B[0m");
      expect(footer).toBe("\x1B[36m  1 vulnerability fixable with:\x1B[0m");
      expect(command).toBe("    \x1B[1mvun audit fix\x1B[0m");
      expect(formatAuditReport([])).toBe("\x1B[32mfound 0 vulnerabilities\x1B[0m");
    } finally {
      stdout.isTTY = saved.tty;
      if (saved.noColor !== undefined) process.env.NO_COLOR = saved.noColor;
      if (saved.force !== undefined) process.env.FORCE_COLOR = saved.force;
    }
  });

  test("eight packages need no remainder line", () => {
    const hits = Array.from({ length: 8 }, (_, i) => hit(`p${i}`, "1.0.0", "low"));
    expect(report(hits)).not.toContain("more packages");
  });
});

describe("severities and ranges", () => {
  test.each([
    ["HIGH", "high"],
    ["Critical", "critical"],
    ["severe", "moderate"],
    [undefined, "moderate"],
    ["", "moderate"],
    ["info", "info"],
  ])("asSeverity(%p) = %p", (raw, expected) => {
    expect(asSeverity(raw)).toBe(expected as AuditHit["severity"]);
  });

  test("countBySeverity counts all five", () => {
    expect(countBySeverity([hit("a", "1.0.0", "low"), hit("b", "1.0.0", "low"), hit("c", "1.0.0", "critical")])).toEqual({
      info: 0,
      low: 2,
      moderate: 0,
      high: 0,
      critical: 1,
    });
  });

  test.each([
    ["1.0.1", "<1.0.3", true],
    ["1.0.3", "<1.0.3", false],
    ["1.0.3-beta.1", "<1.0.3", true], // pre-releases take part
    ["2.0.0", "not a range", false],
  ])("versionIsVulnerable(%p) under %p is %p", (version, range, expected) => {
    expect(versionIsVulnerable(version, [hit("x", "1.0.0", "low", range)])).toBe(expected);
  });

  test("a hit without a range never matches", () => {
    expect(versionIsVulnerable("1.0.0", [hit("x", "1.0.0", "low")])).toBe(false);
  });

  test("parentRanges: the project's own range first, then each lockfile entry's", () => {
    const lock: Lockfile = {
      lockfileVersion: 1,
      packages: {
        one: { version: "1.0.0", resolved: "one", integrity: "", source: "vun", dependencies: { x: "^1.2.0" } },
        two: { version: "1.0.0", resolved: "two", integrity: "", source: "vun", dependencies: { x: "" } },
        three: { version: "1.0.0", resolved: "three", integrity: "", source: "vun", dependencies: { x: "~1.2.3" } },
      },
    };
    expect(parentRanges("x", lock, { x: "^1.0.0" })).toEqual(["^1.0.0", "^1.2.0", "~1.2.3"]);
    expect(parentRanges("y", lock, {})).toEqual([]);
    // A hand-edited lockfile with an entry that is not a record is read past, not a crash.
    (lock.packages as Record<string, unknown>).broken = null;
    expect(parentRanges("x", lock, {})).toEqual(["^1.2.0", "~1.2.3"]);
  });
});

describe("proposeFixes", () => {
  const records: Record<string, string[]> = {
    inrange: ["1.0.0", "1.0.1", "1.0.2", "1.0.3", "1.0.5", "2.0.0"],
    below: ["1.0.0", "1.0.9", "1.1.0", "1.2.0", "2.0.0"],
    major: ["1.0.0", "1.5.0", "2.0.0", "2.1.0"],
    tagged: ["1.0.0", "1.1.0"],
    pre: ["1.0.0", "1.1.0-rc.1", "2.0.0"],
    allbad: ["1.0.0", "1.0.1"],
    apple: ["1.0.0", "1.0.1"],
    Banana: ["1.0.0", "1.0.1"],
  };
  const api = {
    requests: [] as string[],
    async getPackage(name: string) {
      this.requests.push(name);
      const versions = records[name];
      return versions ? { name, versions: [...versions].reverse().map((version) => ({ version })) } : undefined;
    },
  };
  const lockOf = (installed: Record<string, string>): Lockfile => ({
    lockfileVersion: 1,
    packages: Object.fromEntries(
      Object.entries(installed).map(([name, version]) => [name, { version, resolved: name, integrity: "", source: "vun" }]),
    ),
  });

  test.each([
    ["lowest safe version in range at or above the installed one", "inrange", "1.0.0", "<1.0.3", "^1.0.0", false, { to: "1.0.3", breaking: false }],
    ["highest safe version in range when all are below the installed one", "below", "1.2.0", ">=1.1.0", "^1.0.0", false, { to: "1.0.9", breaking: false }],
    ["nothing in range and no force: no proposal", "major", "1.0.0", "<2.0.0", "^1.0.0", false, undefined],
    ["nothing in range and force: breaking", "major", "1.0.0", "<2.0.0", "^1.0.0", true, { to: "2.0.0", breaking: true }],
    ["unparsable parent range: nothing in range", "tagged", "1.0.0", "<1.1.0", "latest", false, undefined],
    ["unparsable parent range, forced", "tagged", "1.0.0", "<1.1.0", "latest", true, { to: "1.1.0", breaking: true }],
    ["a pre-release is not plainly in a release range", "pre", "1.0.0", "<1.1.0-rc.1 || >=2.0.0", "^1.0.0", false, undefined],
    ["no safe version at all", "allbad", "1.0.0", "*", "^1.0.0", true, undefined],
    ["no ranges: every safe version is in range", "inrange", "1.0.0", "<1.0.3", undefined, false, { to: "1.0.3", breaking: false }],
  ])("%s", async (_label, name, installed, vulnerable, range, force, expected) => {
    const topLevel: Record<string, string> = range ? { [name]: range } : {};
    const fixes = await proposeFixes(api, lockOf({ [name]: installed }), [hit(name, installed, "high", vulnerable)], topLevel, force);
    expect(fixes).toEqual(expected ? [{ name, from: installed, ...expected }] : []);
  });

  test("skips packages without a lockfile entry or a registry record; one request per package; locale order", async () => {
    api.requests.length = 0;
    const hits = [
      hit("apple", "1.0.0", "low", "1.0.0"),
      hit("Banana", "1.0.0", "high", "1.0.0"),
      hit("apple", "1.0.0", "low", "1.0.0"),
      hit("unknown", "1.0.0", "low", "1.0.0"),
      hit("ghost", "1.0.0", "low", "1.0.0"),
    ];
    const fixes = await proposeFixes(api, lockOf({ Banana: "1.0.0", apple: "1.0.0", unknown: "1.0.0" }), hits, {});
    expect(api.requests).toEqual(["apple", "Banana", "unknown"]);
    // Collation puts "apple" before "Banana"; code points would not.
    expect(fixes.map((f) => f.name)).toEqual(["apple", "Banana"]);
  });

  test("an installed version that is not a version fails", async () => {
    await expect(proposeFixes(api, lockOf({ inrange: "workspace" }), [hit("inrange", "workspace", "low", "<1.0.3")], {})).rejects.toThrow(
      /Invalid Version/,
    );
  });

  test("a failing registry request fails the whole operation", async () => {
    const failing = {
      async getPackage(): Promise<undefined> {
        throw new Error("view failed (500)");
      },
    };
    await expect(proposeFixes(failing, lockOf({ x: "1.0.0" }), [hit("x", "1.0.0", "low")], {})).rejects.toThrow("view failed (500)");
  });
});

describe("auditPackages against a bulk advisory service", () => {
  let service: AdvisoryService;
  beforeAll(async () => {
    service = await startAdvisoryService();
  });
  afterAll(() => service.stop());
  const bulk = () => `${service.url}-/npm/v1/security/advisories/bulk`;
  const entry = (name: string, version: string) => ({ version, resolved: name, integrity: "", source: "vun" });

  test("one request for all packages; hits in severity order, stable within a severity", async () => {
    service.set({
      alpha: [advisory({ title: "A1", severity: "moderate", vulnerable_versions: "<2.0.0" }), advisory({ title: "A2", severity: "CRITICAL", vulnerable_versions: "<2.0.0" })],
      beta: [advisory({ severity: "whatever", vulnerable_versions: ">=1.0.0" }), advisory({ title: "B2", severity: "moderate" })],
      gamma: [advisory({ title: "not installed here", severity: "high" })],
    });
    const before = service.requests.length;
    const hits = await auditPackages({ alpha: entry("alpha", "1.0.0"), beta: entry("beta", "1.2.0"), delta: entry("delta", "0.1.0") }, bulk());
    expect(service.requests.length - before).toBe(1);
    const sent = service.requests.at(-1)!;
    expect(sent.body).toEqual({ alpha: ["1.0.0"], beta: ["1.2.0"], delta: ["0.1.0"] });
    expect(Object.keys(sent.body as object)).toEqual(["alpha", "beta", "delta"]);
    expect(sent.headers["content-type"]).toBe("application/json");
    expect(sent.headers.accept).toBe("application/json");
    expect(sent.headers["user-agent"]).toBe("vun-cli/1.0");
    expect(sent.headers.authorization).toBeUndefined();
    expect(hits).toEqual([
      { name: "alpha", version: "1.0.0", title: "A2", severity: "critical", vulnerable_versions: "<2.0.0" },
      { name: "alpha", version: "1.0.0", title: "A1", severity: "moderate", vulnerable_versions: "<2.0.0" },
      { name: "beta", version: "1.2.0", title: "Known vulnerability", severity: "moderate", vulnerable_versions: ">=1.0.0" },
      { name: "beta", version: "1.2.0", title: "B2", severity: "moderate" },
    ]);
  });

  test("lockfile entries that are not records are asked about without a version", async () => {
    service.set({});
    await auditPackages({ odd: null as never, fine: entry("fine", "1.0.0") }, bulk());
    expect(service.requests.at(-1)!.body).toEqual({ odd: [""], fine: ["1.0.0"] });
  });

  test("no packages: no request", async () => {
    const before = service.requests.length;
    expect(await auditPackages({}, bulk())).toEqual([]);
    expect(service.requests.length).toBe(before);
  });

  test("names not installed and values that are not lists are ignored", async () => {
    const server = Bun.serve({
      port: 0,
      hostname: "127.0.0.1",
      fetch: () => Response.json({ other: [{ title: "x", severity: "high" }], alpha: { title: "not a list" }, beta: [{ title: "ok", severity: "low" }] }),
    });
    try {
      const hits = await auditPackages({ alpha: entry("alpha", "1.0.0"), beta: entry("beta", "1.0.0") }, `http://127.0.0.1:${server.port}/bulk`);
      expect(hits).toEqual([{ name: "beta", version: "1.0.0", title: "ok", severity: "low" }]);
    } finally {
      server.stop(true);
    }
  });

  test.each([
    ["a server error", () => new Response("boom", { status: 500 })],
    ["a body that is not JSON", () => new Response("<html>", { status: 200 })],
  ])("%s means no advisories", async (_label, answer) => {
    const server = Bun.serve({ port: 0, hostname: "127.0.0.1", fetch: answer });
    try {
      expect(await auditPackages({ alpha: entry("alpha", "1.0.0") }, `http://127.0.0.1:${server.port}/bulk`)).toEqual([]);
    } finally {
      server.stop(true);
    }
  });

  test("a dead port means no advisories", async () => {
    expect(await auditPackages({ alpha: entry("alpha", "1.0.0") }, "http://127.0.0.1:9/bulk")).toEqual([]);
  });

  test.each([
    ["a server error", () => new Response("boom", { status: 500 }), "answered 500"],
    ["a body that is not JSON", () => new Response("<html>", { status: 200 }), "sent an answer that is not JSON"],
    ["a dead port", undefined, "failed ("],
  ])("%s: the caller hears that the advisories went unchecked, and why", async (_label, answer, why) => {
    const server = answer && Bun.serve({ port: 0, hostname: "127.0.0.1", fetch: answer });
    const url = `http://127.0.0.1:${server ? server.port : 9}/bulk`;
    const reasons: string[] = [];
    try {
      expect(await auditPackages({ alpha: entry("alpha", "1.0.0") }, url, (reason) => reasons.push(reason))).toEqual([]);
    } finally {
      server?.stop(true);
    }
    expect(reasons).toHaveLength(1);
    expect(reasons[0]).toStartWith(`The advisory service at ${url} ${why}`);
  });
});
