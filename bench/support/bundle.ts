// Building a CLI bundle of another source tree, for benchmarks that time two revisions.
import { join } from "node:path";
import { RUNTIME } from "../../cli/test/support";

/** The CLI bundle of the source tree at `dir`, built by that tree's own build script. */
export async function bundleOf(dir: string, outfile: string, settings: Record<string, unknown> = {}): Promise<string> {
  const proc = Bun.spawn([RUNTIME, join(dir, "scripts", "build-cli.ts"), "--outfile", outfile, "--settings", JSON.stringify(settings)], {
    stdout: "ignore",
    stderr: "pipe",
  });
  const [err, code] = await Promise.all([new Response(proc.stderr).text(), proc.exited]);
  if (code !== 0) throw new Error(`building ${dir} failed (${code}): ${err}`);
  return outfile;
}
