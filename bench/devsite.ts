// Search on the devsite: a package with many versions carrying large readmes against one with a
// single small version, and the home page's answer while searches run. Figures and ratios only.
// Run: bun bench/devsite.ts
import { loginToken, publishFixture, startTestDevsite } from "../devsite/testing";

const VERSIONS = 60;
const README_BYTES = 200 * 1024;
const CONCURRENT = 20;
const RUNS = Number(process.env.VUN_BENCH_RUNS ?? 15);

const site = await startTestDevsite();
try {
  const token = await loginToken(site.url, "bench");
  const readme = `# heavy\n${"lorem ipsum dolor sit amet ".repeat(Math.ceil(README_BYTES / 27))}`.slice(0, README_BYTES);
  for (let i = 0; i < VERSIONS; i++) {
    await publishFixture(site.url, token, { name: "heavy-pkg", version: `1.0.${i}`, description: "heavy package", readme });
  }
  await publishFixture(site.url, token, { name: "light-pkg", version: "1.0.0", description: "light package" });

  const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
  const timed = async (path: string) => {
    const t = performance.now();
    const res = await fetch(site.url + path);
    await res.arrayBuffer();
    if (!res.ok) throw new Error(`${path} answered ${res.status}`);
    return performance.now() - t;
  };
  const series = async (work: () => Promise<number>) => {
    await work();
    const times: number[] = [];
    for (let r = 0; r < RUNS; r++) times.push(await work());
    return median(times);
  };

  const heavy = await series(() => timed("/vun/v1/search?q=heavy"));
  const light = await series(() => timed("/vun/v1/search?q=light"));
  const home = await series(() => timed("/"));
  const homeUnderLoad = await series(async () => {
    const searches = Array.from({ length: CONCURRENT }, () => timed("/vun/v1/search?q=heavy"));
    const t = await timed("/");
    await Promise.all(searches);
    return t;
  });

  console.log(`devsite search, ${VERSIONS} versions with ${README_BYTES / 1024} KiB readmes against 1 small version, median of ${RUNS} runs`);
  console.log(`  search hitting the heavy package   ${heavy.toFixed(2)} ms`);
  console.log(`  search hitting the light package   ${light.toFixed(2)} ms  ratio heavy/light ${(heavy / light).toFixed(2)}`);
  console.log(`  GET / alone                        ${home.toFixed(2)} ms`);
  console.log(`  GET / beside ${CONCURRENT} heavy searches     ${homeUnderLoad.toFixed(2)} ms  ratio ${(homeUnderLoad / home).toFixed(2)}`);
} finally {
  await site.stop();
}
