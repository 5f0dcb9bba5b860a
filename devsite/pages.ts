// The device-login approval page a person opens from `vun login`.

export const VERIFY_PATH = "/login/device";

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(title: string, body: string): string {
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)} · VUN development site</title>
<style>
  body { font-family: system-ui, sans-serif; background: #f4f5f7; color: #1d2330; margin: 0; }
  main { max-width: 28rem; margin: 4rem auto; background: #fff; padding: 2rem; border-radius: 12px;
         box-shadow: 0 2px 12px rgba(0,0,0,.08); }
  h1 { font-size: 1.3rem; margin-top: 0; }
  .code { font: 600 1.8rem ui-monospace, monospace; letter-spacing: .15em; text-align: center;
          background: #eef1f6; padding: .8rem; border-radius: 8px; margin: 1rem 0; }
  label { display: block; margin: 1rem 0 .3rem; font-weight: 600; }
  input { width: 100%; box-sizing: border-box; font-size: 1rem; padding: .5rem; border: 1px solid #b9c0cc; border-radius: 6px; }
  button { margin-top: 1.2rem; width: 100%; font-size: 1rem; padding: .6rem; border: 0; border-radius: 6px;
           background: #2457d6; color: #fff; cursor: pointer; }
  .note { color: #5b6475; font-size: .9rem; }
  .error { color: #b3261e; }
</style>
</head>
<body><main>
${body}
</main></body>
</html>
`;
}

export function approvalPage(userCode: string, error?: string): string {
  const code = escapeHtml(userCode);
  const codeBlock = userCode
    ? `<p>Confirm that this code matches the one shown in your terminal:</p>
<div class="code" id="user-code">${code}</div>
<input type="hidden" name="code" value="${code}">`
    : `<label for="code">Code from your terminal</label>
<input id="code" name="code" autocomplete="off" required>`;
  return page(
    "Approve VUN login",
    `<h1>Approve VUN CLI login</h1>
${error ? `<p class="error" id="error">${escapeHtml(error)}</p>` : ""}
<form method="post" action="${VERIFY_PATH}">
${codeBlock}
<label for="account">Account name</label>
<input id="account" name="account" autocomplete="username" pattern="[a-z0-9][a-z0-9._\\-]*" maxlength="40" required>
<p class="note">A local account of this development site; it is created the first time you use its name.</p>
<button type="submit" id="approve">Approve</button>
</form>`,
  );
}

export function approvedPage(account: string): string {
  return page(
    "Login approved",
    `<h1 id="done">Login approved</h1>
<p>The VUN CLI is now logged in as <strong>${escapeHtml(account)}</strong>. You can close this page and return to your terminal.</p>`,
  );
}

export function indexPage(): string {
  return page(
    "Home",
    `<h1>VUN local development site</h1>
<p class="note">Registry API under <code>/vun/v1/</code>, npm-compatible packages under <code>/npm/</code>,
device login at <code>${VERIFY_PATH}</code>, downloads under <code>/download/</code>.</p>`,
  );
}
