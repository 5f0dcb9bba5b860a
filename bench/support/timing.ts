// Timing for the benchmarks: whole processes, run interleaved so that a shared, loaded
// machine slows every case alike and the ratios of one run stay comparable.
export interface Case {
  label: string;
  cmd: string[];
  cwd?: string;
  /** The environment of each run (called once per run, so a run may get its own session). */
  env: () => Record<string, string>;
  /** Runs before each timed run, untimed (e.g. putting a tree back into its state). */
  before?: () => Promise<void>;
}

export const median = (xs: readonly number[]): number => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2]! : (s[s.length / 2 - 1]! + s[s.length / 2]!) / 2;
};

export interface Timing {
  /** Wall time, ms. */
  wall: number;
  /** CPU time (user and system) of the process and the children it waited for, ms: less moved by other load. */
  cpu: number;
}

/** One run; a failing command stops the benchmark, since its time means nothing. */
export async function timeRun(c: Case): Promise<Timing> {
  await c.before?.();
  const start = performance.now();
  const proc = Bun.spawn(c.cmd, { cwd: c.cwd, env: c.env(), stdin: "ignore", stdout: "ignore", stderr: "pipe" });
  const [err, code] = await Promise.all([new Response(proc.stderr).text(), proc.exited]);
  const wall = performance.now() - start;
  if (code !== 0) throw new Error(`${c.label}: ${c.cmd.join(" ")} exited ${code}\n${err}`);
  const usage = proc.resourceUsage();
  const cpu = usage ? Number(usage.cpuTime.user + usage.cpuTime.system) / 1000 : Number.NaN;
  return { wall, cpu };
}

/** One warm-up round, then `runs` rounds with every case once per round; the medians of each. */
export async function sideBySide(cases: readonly Case[], runs: number): Promise<Timing[]> {
  for (const c of cases) await timeRun(c);
  const samples = cases.map(() => [] as Timing[]);
  for (let i = 0; i < runs; i++) {
    for (const [j, c] of cases.entries()) samples[j]!.push(await timeRun(c));
  }
  return samples.map((s) => ({ wall: median(s.map((t) => t.wall)), cpu: median(s.map((t) => t.cpu)) }));
}

export const ms = (x: number): string => `${x.toFixed(1).padStart(7)} ms`;
export const ratio = (x: number, base: number): string => `${(x / base).toFixed(2)}x`;

/** The environment of this process without VUN_*, npm_* and session variables. */
export function cleanEnv(extra: Record<string, string>): Record<string, string> {
  const env: Record<string, string> = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (value === undefined || name.startsWith("VUN_") || name.startsWith("npm_")) continue;
    if (name === "TERM_SESSION_ID" || name === "WT_SESSION" || name === "NO_COLOR" || name === "FORCE_COLOR") continue;
    env[name] = value;
  }
  return { ...env, ...extra };
}
