// `vun login` approved by a person in a real (headless) browser on the devsite's page.
import { afterAll, beforeAll, expect, test } from "bun:test";
import { chmod, mkdir, mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { startTestDevsite, watchOutput } from "../../devsite/testing";
import { buildTestBundle, cliCommand, makeSandbox, REPO_ROOT, type Sandbox } from "../../cli/test/support";

const CHROMIUM = "/usr/bin/chromium";
const ARTIFACTS = join(REPO_ROOT, ".artifacts");

let site: Awaited<ReturnType<typeof startTestDevsite>>;
let sb: Sandbox;

beforeAll(async () => {
  site = await startTestDevsite();
  sb = await makeSandbox();
});
afterAll(async () => {
  await site.stop();
  await sb.cleanup();
});

test("a person approves the printed address in the browser and the waiting login finishes", async () => {
  const bundle = await buildTestBundle(join(sb.root, "vun.mjs"), { localDevSite: site.url });
  // The CLI's own opener call is recorded, not acted on: the test drives the browser itself.
  const bin = join(sb.root, "bin");
  await mkdir(bin, { recursive: true });
  await Bun.write(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(sb.root, "opened")}'\n`);
  await chmod(join(bin, "xdg-open"), 0o755);

  const login = Bun.spawn([...cliCommand(bundle), "login"], {
    cwd: sb.project,
    env: { ...sb.env, VUN_REGISTRY: site.url, PATH: `${bin}:${process.env.PATH}` },
    stdout: "pipe",
    stderr: "pipe",
  });
  const out = watchOutput(login.stdout);
  const err = watchOutput(login.stderr);
  const [, address] = await out.waitFor(/^Open (\S+)\n/m);
  const [, userCode] = await out.waitFor(/^User code: (\S+)\n/m);

  const profile = await mkdtemp(join(tmpdir(), "vun-chromium-"));
  const browser = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  try {
    const page = await browser.newPage();
    await page.goto(address);
    expect(await page.title()).toBe("Approve VUN login · VUN development site");
    expect(await page.locator("#user-code").textContent()).toBe(userCode);
    await page.fill("#account", "ivy");
    await mkdir(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, "login-page.png"), fullPage: true });
    await page.click("#approve");
    await page.waitForSelector("#done");
    expect(await page.locator("main").textContent()).toContain("logged in as ivy");
    await page.screenshot({ path: join(ARTIFACTS, "login-approved.png"), fullPage: true });
  } finally {
    await browser.close();
    await rm(profile, { recursive: true, force: true });
  }

  expect(await login.exited).toBe(0);
  expect(await out.done).toBe(`Open ${address}\nUser code: ${userCode}\nLogged in as ivy\n`);
  expect(await err.done).toBe("");
  expect(await readFile(join(sb.root, "opened"), "utf8")).toBe(`${address}\n`);
  const saved = JSON.parse(await readFile(join(sb.home, ".vunrc"), "utf8"));
  const me = await fetch(`${site.url}/vun/v1/whoami`, { headers: { authorization: `Bearer ${saved.token}` } });
  expect(await me.json()).toEqual({ username: "ivy" });
}, 60_000);
