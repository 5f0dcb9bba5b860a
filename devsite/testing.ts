// Helpers for tests and demos that use a running devsite over plain HTTP.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startDevsite, type Devsite, type DevsiteOptions } from "./server";
import { packTarball } from "./tarball";

export { packTarball } from "./tarball";
export { startDevsite } from "./server";

/** A devsite on a free port with a fresh data folder, removed again by stop(). */
export async function startTestDevsite(options: Partial<DevsiteOptions> = {}): Promise<Devsite & { dataDir: string }> {
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), "vun-devsite-"));
  const site = await startDevsite({ port: 0, ...options, dataDir });
  return {
    ...site,
    dataDir,
    async stop() {
      await site.stop();
      if (!options.dataDir) rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** Approves a device code through the approval page's own form, as a person would. */
export async function approveDeviceCode(siteUrl: string, userCode: string, accountName: string): Promise<void> {
  const res = await fetch(`${siteUrl}/login/device`, {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ code: userCode, account: accountName }).toString(),
  });
  if (!res.ok) throw new Error(`approval failed (${res.status})`);
}

/** A token for the account, through the real device flow: device → approval form → poll. */
export async function loginToken(siteUrl: string, accountName: string): Promise<string> {
  const start = await fetch(`${siteUrl}/api/v1/auth/cli/device`, { method: "POST" });
  if (!start.ok) throw new Error(`device login failed (${start.status})`);
  const { deviceCode, userCode } = (await start.json()) as { deviceCode: string; userCode: string };
  await approveDeviceCode(siteUrl, userCode, accountName);
  const poll = await fetch(`${siteUrl}/api/v1/auth/cli/poll`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ deviceCode }),
  });
  const result = (await poll.json()) as { status: string; token?: string };
  if (result.status !== "approved" || !result.token) throw new Error(`poll did not approve: ${JSON.stringify(result)}`);
  return result.token;
}

export interface PublishOptions {
  access?: string;
  /** A dist-tag other than the default latest. */
  tag?: string;
}

/** Sends a publish body as the CLI does; the site's status and its JSON answer. */
export async function sendPublish(
  siteUrl: string,
  token: string,
  body: Record<string, unknown>,
): Promise<{ status: number; body: { name?: string; version?: string; access?: string; error?: string } }> {
  const res = await fetch(`${siteUrl}/vun/v1/publish`, {
    method: "PUT",
    headers: { "content-type": "application/json", authorization: `Bearer ${token}` },
    body: JSON.stringify(body),
  });
  return { status: res.status, body: (await res.json()) as never };
}

/**
 * Packs `manifest` as package/package.json plus `files` (paths under package/)
 * into a gzip tar and publishes it. Returns the site's answer.
 */
export async function publishFixture(
  siteUrl: string,
  token: string,
  manifest: Record<string, unknown>,
  files: Record<string, string | Uint8Array> = {},
  options: PublishOptions = {},
): Promise<{ name: string; version: string; access: string }> {
  const tarball = packTarball({ "package.json": JSON.stringify(manifest, null, 2), ...files });
  const res = await sendPublish(siteUrl, token, {
    manifest,
    tarballBase64: Buffer.from(tarball).toString("base64"),
    access: options.access ?? "public",
    ...(options.tag ? { tag: options.tag } : {}),
  });
  if (res.status !== 200) throw new Error(`publish failed (${res.status}): ${JSON.stringify(res.body)}`);
  return res.body as { name: string; version: string; access: string };
}

/** Collects a child's output as it arrives, so a test can wait for a line before acting. */
export function watchOutput(stream: ReadableStream<Uint8Array>): { text(): string; waitFor(pattern: RegExp, timeoutMs?: number): Promise<RegExpExecArray>; done: Promise<string> } {
  let text = "";
  const waiters: { pattern: RegExp; resolve: (m: RegExpExecArray) => void }[] = [];
  const check = () => {
    for (const w of [...waiters]) {
      const m = w.pattern.exec(text);
      if (m) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(m);
      }
    }
  };
  const done = (async () => {
    const decoder = new TextDecoder();
    for await (const chunk of stream as unknown as AsyncIterable<Uint8Array>) {
      text += decoder.decode(chunk, { stream: true });
      check();
    }
    return text;
  })();
  return {
    text: () => text,
    done,
    waitFor(pattern, timeoutMs = 20_000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no ${pattern} in output: ${JSON.stringify(text)}`)), timeoutMs);
        waiters.push({ pattern, resolve: (m) => (clearTimeout(timer), resolve(m)) });
        check();
        done.then(() => setTimeout(() => reject(new Error(`output ended without ${pattern}: ${JSON.stringify(text)}`)), 0));
      });
    },
  };
}

/** Submits the approval page's own form (its action and hidden fields) with the account name filled in. */
export async function submitApprovalForm(pageUrl: string, accountName: string): Promise<Response> {
  const page = await fetch(pageUrl);
  if (!page.ok) throw new Error(`approval page failed (${page.status})`);
  const html = await page.text();
  const form = /<form method="post" action="([^"]+)">([\s\S]*?)<\/form>/.exec(html);
  if (!form) throw new Error("approval page has no form");
  const fields = new URLSearchParams();
  for (const m of form[2].matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) fields.set(m[1], m[2]);
  fields.set("account", accountName);
  return fetch(new URL(form[1], pageUrl), {
    method: "POST",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: fields.toString(),
  });
}
