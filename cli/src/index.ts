// Entry of the CLI: routes a command line to the runtime or to VUN's own commands.
// Each handler loads the modules it uses when it runs, so a command pays only for them;
// a dependency command whose line alone decides its runtime run starts it before the
// parser loads, and its handler joins the running child.
import type { Command } from "commander";
import type { VunApi } from "./api";
import type { DependencyCommand } from "./packages/dependencies";
import { SETTINGS } from "./settings";
import { askDescriptorForTerminal } from "./colors";
import { inert, inertLines } from "./ui";

export const NATIVE_COMMANDS: ReadonlySet<string> = new Set([
  "config",
  "login",
  "logout",
  "whoami",
  "init",
  "search",
  "view",
  "install",
  "i",
  "add",
  "a",
  "update",
  "upgrade",
  "remove",
  "rm",
  "uninstall",
  "audit",
  "publish",
  "run",
  "test",
  "x",
  "exec",
  "build",
  "help",
]);

/** Flags that the CLI answers itself even when they stand first. */
const OWN_FLAGS: ReadonlySet<string> = new Set(["-h", "--help", "-v", "-V", "--version"]);

/** Forwarded first words that install or inspect packages and so need the registry configuration. */
export const pmFirst: ReadonlySet<string> = new Set([
  "link",
  "unlink",
  "outdated",
  "pm",
  "patch",
  "why",
  "info",
  "list",
  "create",
]);

export const AFTER_HELP = `
Runtime (same surface as a modern JS toolkit; binary is managed by VUN):
  vun --watch <file>     Run a file with reload
  vun <file>             Run a JS/TS file
  vun create <template>  Scaffold from a template
  vun repl               Interactive REPL
  vun pm <subcommand>    Package utilities (ls, cache, …)
  vun outdated           List outdated deps
  vun link / unlink      Link local packages
  vun patch / why / info Extra package tools
  vun upgrade            Upgrade the managed VUN runtime

VUN registry:
  vun login | publish | search | view | config`;

/** The user's arguments: everything after the runtime and the bundle path. */
function userArgs(argv: readonly string[] = process.argv): string[] {
  return argv.slice(2);
}

/** The user arguments after the first one that equals one of `names` (all of them when none does). */
export function argvAfterCommand(names: readonly string[], argv: readonly string[] = process.argv): string[] {
  const args = userArgs(argv);
  const at = args.findIndex((arg) => names.includes(arg));
  return at === -1 ? args : args.slice(at + 1);
}

export function shouldForwardToRuntime(argv: readonly string[]): boolean {
  const first = userArgs(argv)[0];
  if (first === undefined) return false;
  if (OWN_FLAGS.has(first)) return false;
  if (first.startsWith("-")) return true;
  return !NATIVE_COMMANDS.has(first);
}

/** Runtime arguments of the forwarding commands run, test, x/exec and build. */
export function forwardedArgs(command: "run" | "test" | "x" | "build", argv: readonly string[] = process.argv): string[] {
  if (command === "x") {
    const word = userArgs(argv).includes("exec") ? "exec" : "x";
    return [word, ...argvAfterCommand(["x", "exec"], argv)];
  }
  return [command, ...argvAfterCommand([command], argv)];
}

/**
 * The update notice of a native command: its request starts before the parser loads and
 * is finished (the session recorded, the line made) only once a handler runs, so help,
 * version and parser errors record nothing. The line is shown when the command is done,
 * or, for the commands that hand over to the runtime, before the runtime's output.
 */
let notice: Promise<string | undefined> | undefined;

/** The notice's line printed; resolves at once when no handler has run. */
async function showNotice(): Promise<void> {
  if (!notice) return;
  const { printNotice } = await import("./updateCheck");
  printNotice(await notice);
}

async function forward(command: "run" | "test" | "x" | "build"): Promise<void> {
  const { runtimeRaw } = await import("./runtime/bridge");
  process.exit(await runtimeRaw(forwardedArgs(command), showNotice()));
}

// ---------------------------------------------------------------- native command handlers

/** Where `login` sends a person when the registry is on this machine. */
const LOCAL_DEV_SITE = SETTINGS.localDevSite;
const LOGIN_POLL_MS = 2000;

const DEFAULT_MANIFEST = {
  name: "my-package",
  version: "1.0.0",
  description: "",
  main: "index.js",
  license: "MIT",
  dependencies: {},
};

async function configCommand(key?: string, value?: string): Promise<void> {
  const [{ loadConfig, saveConfig }, { createUi }] = await Promise.all([import("./config"), import("./ui")]);
  const ui = createUi();
  const config = await loadConfig();
  if (key === undefined) {
    const shown: Record<string, unknown> = {};
    for (const [field, stored] of Object.entries(config)) {
      if (field !== "token") shown[field] = stored;
      else if (stored) shown.token = "***";
    }
    ui.info(JSON.stringify(shown, null, 2));
    return;
  }
  if (value === undefined) {
    if (key === "token") {
      ui.info(config.token ? "***" : "undefined");
      return;
    }
    const stored = Object.hasOwn(config, key) ? config[key] : undefined;
    ui.info(stored === undefined ? "undefined" : typeof stored === "string" ? stored : JSON.stringify(stored));
    return;
  }
  if (key === "registry") config.registry = value;
  else if (key === "token") config.token = value;
  await saveConfig(config);
  ui.info("Saved.");
}

/** The program and arguments that open a web address: the address is one argument, no shell. */
export function browserOpenCommand(address: string, platform: string = process.platform): string[] {
  // On Windows, the handler registered for web addresses.
  return platform === "win32" ? ["rundll32.exe", "url.dll,FileProtocolHandler", address] : ["xdg-open", address];
}

/** Opens the address in the user's browser; failures do not matter. */
function openInBrowser(address: string): void {
  try {
    const child = Bun.spawn(browserOpenCommand(address), { stdin: "ignore", stdout: "ignore", stderr: "ignore" });
    child.unref();
    child.exited.catch(() => {});
  } catch {
    // No opener on this machine: the address is printed anyway.
  }
}

/**
 * The verification page: the registry's path and the user code placed on the site by URL
 * parsing. An answer that would leave the site (another host, user info, another scheme)
 * is refused rather than opened.
 */
export function loginAddress(site: string, verificationUrl: string, userCode: string): string {
  const { origin } = new URL(site);
  let url: URL | undefined;
  try {
    url = new URL(`${site}${String(verificationUrl)}`);
  } catch {
    url = undefined;
  }
  if (!url || url.origin !== origin || url.username !== "" || url.password !== "" || !/^https?:$/.test(url.protocol)) {
    throw new Error(`login refused: the registry's verification address ${inert(verificationUrl)} is not a page of ${origin}`);
  }
  url.searchParams.set("code", String(userCode));
  return url.href;
}

async function loginCommand(): Promise<void> {
  const [{ DEFAULT_REGISTRY, loadConfig, saveConfig }, { VunApi }, { createUi, whileWaiting }] = await Promise.all([
    import("./config"),
    import("./api"),
    import("./ui"),
  ]);
  const ui = createUi();
  const config = await loadConfig();
  const api = new VunApi(config);
  const device = await whileWaiting(ui, "Asking the registry for a login code…", api.startDeviceLogin());
  const site = config.registry.includes("127.0.0.1") || config.registry.includes("localhost") ? LOCAL_DEV_SITE : DEFAULT_REGISTRY;
  const address = loginAddress(site, device.verificationUrl, device.userCode);
  ui.info(`Open ${address}`);
  ui.info(`User code: ${inert(device.userCode)}`);
  openInBrowser(address);

  const lifetimeMs = typeof device.expiresIn === "number" && Number.isFinite(device.expiresIn) ? device.expiresIn * 1000 : 0;
  const started = Date.now();
  const approvedToken = async (): Promise<string | undefined> => {
    while (Date.now() - started < lifetimeMs) {
      await Bun.sleep(LOGIN_POLL_MS);
      const poll = await api.pollDeviceLogin(device.deviceCode);
      if (poll.status === "approved" && poll.token) return poll.token;
    }
    return undefined;
  };
  const token = await whileWaiting(ui, "Waiting for the login to be approved in the browser…", approvedToken());
  if (token) {
    config.token = token;
    await saveConfig(config);
    const me = await whileWaiting(ui, "Asking the registry who you are…", new VunApi(config).whoami());
    ui.info(`Logged in as ${inert(me.username)}`);
    return;
  }
  process.stderr.write("Login timed out.\n");
  process.exit(1);
}

async function logoutCommand(): Promise<void> {
  const [{ loadConfig, saveConfig }, { createUi }] = await Promise.all([import("./config"), import("./ui")]);
  const ui = createUi();
  const config = await loadConfig();
  delete config.token;
  await saveConfig(config);
  ui.info("Logged out.");
}

async function whoamiCommand(): Promise<void> {
  const [api, { createUi, whileWaiting }] = await Promise.all([packageApi(), import("./ui")]);
  const ui = createUi();
  const me = await whileWaiting(ui, "Asking the registry who you are…", api.whoami());
  ui.info(inert(me.username));
}

async function initCommand(): Promise<void> {
  const args = argvAfterCommand(["init"]);
  if (args.length > 0) {
    const { runtimeRaw } = await import("./runtime/bridge");
    process.exit(await runtimeRaw(["init", ...args], showNotice()));
  }
  const [{ lstat }, { join }, { writePackageJson }, { createUi }] = await Promise.all([
    import("node:fs/promises"),
    import("node:path"),
    import("./config"),
    import("./ui"),
  ]);
  const ui = createUi();
  const present = await lstat(join(process.cwd(), "package.json")).then(
    () => true,
    () => false,
  );
  if (present) {
    // Never replace a manifest the user already has; the folder is a package either way.
    ui.info("package.json already exists; left it unchanged");
    return;
  }
  await writePackageJson(DEFAULT_MANIFEST);
  ui.info("Created package.json");
}

const SEARCH_LINE_WIDTH = 80;
const MIN_DESCRIPTION = 20;

async function searchCommand(query: string): Promise<void> {
  const [api, { createUi, cutText, whileWaiting }] = await Promise.all([packageApi(), import("./ui")]);
  const ui = createUi();
  const { packages } = await whileWaiting(ui, `Searching the registry for ${inert(query)}…`, api.search(query));
  // One line per hit: the description gets what the terminal's width (or a fixed one) leaves.
  const width = (process.stdout.isTTY && process.stdout.columns) || SEARCH_LINE_WIDTH;
  for (const hit of packages ?? []) {
    const head = `${inert(hit.name)}@${inert(hit.version ?? "?")} — `;
    const tail = ` [${inert(hit.source || "vun")}]`;
    const room = Math.max(MIN_DESCRIPTION, width - 1 - head.length - tail.length);
    ui.info(head + cutText(inert(hit.description || ""), room) + tail);
  }
}

async function viewCommand(name: string): Promise<void> {
  const [api, { createUi, whileWaiting }] = await Promise.all([packageApi(), import("./ui")]);
  const ui = createUi();
  const record = await whileWaiting(ui, `Looking up ${inert(name)} in the registry…`, api.getPackage(name));
  if (!record) {
    process.stderr.write("Not found\n");
    process.exit(1);
  }
  ui.info(inertLines(JSON.stringify(record, null, 2)));
}

async function packageApi(): Promise<VunApi> {
  const [{ loadConfig }, { VunApi }] = await Promise.all([import("./config"), import("./api")]);
  return new VunApi(await loadConfig());
}

/** A dependency command; the registry client is made only if a step asks the registry itself. */
async function dependencyCommand(command: DependencyCommand): Promise<void> {
  const { planCommand, runSteps } = await import("./packages/dependencies");
  const words = [...DEPENDENCY_WORDS].filter(([, named]) => named === command).map(([word]) => word);
  await runSteps(planCommand(command, argvAfterCommand(words)), packageApi);
}

async function upgradeCommand(): Promise<void> {
  await (await import("./packages/upgrade")).upgradeCommand();
}

async function auditCommand(): Promise<void> {
  const [{ runAudit }, { createUi }] = await Promise.all([import("./packages/auditCommands"), import("./ui")]);
  await runAudit(await packageApi(), process.cwd(), createUi());
}

async function auditFixCommand(opts: { force?: boolean }): Promise<void> {
  const [{ auditFix }, { createUi }] = await Promise.all([import("./packages/auditCommands"), import("./ui")]);
  await auditFix(await packageApi(), process.cwd(), createUi(), opts.force === true);
}

async function publishCommand(opts: { access?: string }): Promise<void> {
  const [{ packTarball }, { createUi, whileWaiting }] = await Promise.all([import("./packages/publish"), import("./ui")]);
  const ui = createUi();
  const api = await packageApi();
  const { manifest, tarballBase64 } = await packTarball();
  const sent = { ...manifest };
  if (sent.name === "@quarn-it/vun") sent.name = "vun";
  const result = await whileWaiting(
    ui,
    `Publishing ${inert(sent.name)}@${inert(sent.version)}…`,
    api.publish({ manifest: sent, tarballBase64, access: opts.access ?? "public" }),
  );
  ui.info(`Published ${inert(result.name)}@${inert(result.version)} (${inert(result.access)})`);
}

// ---------------------------------------------------------------- command table

/**
 * The command parser; loaded only for native commands, forwarded ones never need it.
 * `beforeHandler` runs once before any handler.
 */
export async function buildProgram(beforeHandler: () => void): Promise<Command> {
  const [{ Command }, { CLI_VERSION }] = await Promise.all([import("commander"), import("./updateCheck")]);
  const program = new Command("vun")
    .description("Quarn Package Manager — same commands as a full JS toolkit, plus VUN registry auth/publish")
    .version(CLI_VERSION, "-v, --version", "output the VUN CLI version")
    .addHelpText("after", AFTER_HELP)
    .hook("preAction", beforeHandler);

  // `open` commands take any options and operands; their handlers read argvAfterCommand.
  const open = (cmd: Command) => cmd.allowUnknownOption().allowExcessArguments();
  const closed = (cmd: Command) => cmd.allowExcessArguments();

  closed(program.command("config").argument("[key]").argument("[value]"))
    .description("Get or set CLI config")
    .action((key?: string, value?: string) => configCommand(key, value));
  closed(program.command("login")).description("Log in via Quarn-IT (browser device flow)").action(() => loginCommand());
  closed(program.command("logout")).description("Remove local VUN token").action(() => logoutCommand());
  closed(program.command("whoami")).description("Show current VUN user").action(() => whoamiCommand());
  open(program.command("init").argument("[args...]"))
    .description("Create a package.json (or pass flags through to the runtime init)")
    .action(() => initCommand());
  closed(program.command("search").argument("<query>")).action((query: string) => searchCommand(query));
  closed(program.command("view").argument("<name>")).action((name: string) => viewCommand(name));
  open(program.command("install").alias("i").argument("[args...]"))
    .description("Install deps via VUN registry (all runtime install flags supported)")
    .action(() => dependencyCommand("install"));
  open(program.command("add").alias("a").argument("[args...]"))
    .description("Add dependencies (runtime add flags supported)")
    .action(() => dependencyCommand("add"));
  open(program.command("update").argument("[args...]"))
    .description("Update dependencies (or vun update vun to upgrade the CLI)")
    .action(() => dependencyCommand("update"));
  closed(program.command("upgrade"))
    .description("Upgrade the managed VUN runtime and the CLI")
    .action(() => upgradeCommand());
  open(program.command("remove").aliases(["rm", "uninstall"]).argument("[args...]"))
    .description("Remove a dependency (or vun rm -g for the global CLI)")
    .action(() => dependencyCommand("remove"));
  const audit = closed(program.command("audit"))
    .description("Report known vulnerabilities")
    .action(() => auditCommand());
  closed(audit.command("fix"))
    .option("--force", "allow breaking version bumps")
    .description("Apply available vulnerability fixes")
    .action((opts: { force?: boolean }) => auditFixCommand(opts));
  closed(program.command("publish"))
    .option("--access <access>", "public or private")
    .description("Publish the current package to the VUN registry")
    .action((opts: { access?: string }) => publishCommand(opts));
  open(program.command("run").argument("[args...]"))
    .description("Run a package.json script or file")
    .action(() => forward("run"));
  open(program.command("test").argument("[args...]"))
    .description("Run tests")
    .action(() => forward("test"));
  open(program.command("x").alias("exec").argument("[args...]"))
    .description("Execute a package binary (installing if needed)")
    .action(() => forward("x"));
  open(program.command("build").argument("[args...]"))
    .description("Bundle with the VUN runtime")
    .action(() => forward("build"));
  return program;
}

/** The dependency command that a first word names. */
const DEPENDENCY_WORDS: ReadonlyMap<string, DependencyCommand> = new Map([
  ["install", "install"],
  ["i", "install"],
  ["add", "add"],
  ["a", "add"],
  ["update", "update"],
  ["remove", "remove"],
  ["rm", "remove"],
  ["uninstall", "remove"],
]);

/**
 * Starts a dependency command's runtime run before the parser loads, when the command line
 * alone decides it (see startEarly) and nothing in it is the parser's to answer; settles
 * once the child runs, so that the parser and handler load beside it.
 */
async function startDependencyRunEarly(argv: readonly string[]): Promise<void> {
  const [first, ...rest] = userArgs(argv);
  const command = DEPENDENCY_WORDS.get(first ?? "");
  if (command === undefined || rest.some((arg) => OWN_FLAGS.has(arg))) return;
  await (await import("./packages/dependencies")).startEarly(command, rest);
}

export async function main(argv: string[] = process.argv): Promise<void> {
  const { finishUpdateCheck, maybeNotifyUpdate, startUpdateCheck } = await import("./updateCheck");
  if (shouldForwardToRuntime(argv)) {
    const args = userArgs(argv);
    // The runtime starts while the notice asks the registry; its output waits for the notice.
    const shown = maybeNotifyUpdate();
    const code = pmFirst.has(args[0]!)
      ? await (await import("./runtime/registryConfig")).runtimePm(args, shown)
      : await (await import("./runtime/bridge")).runtimeRaw(args, shown);
    process.exit(code);
  }
  const started = startUpdateCheck();
  await startDependencyRunEarly(argv);
  const program = await buildProgram(() => {
    notice ??= finishUpdateCheck(started);
  });
  await program.parseAsync(argv);
  await showNotice();
}

/** The last resort: any failure that reaches the top is shown as its message alone, exit 1. */
export async function exitWithError(err: unknown): Promise<never> {
  (await import("./runtime/bridge")).endRuntimeLine();
  // Messages can carry a registry's answer (a refused publish): shown, never acted on.
  process.stderr.write(`${inertLines(err instanceof Error ? err.message : String(err))}\n`);
  process.exit(1);
}

/** Runs the CLI once; the bundle's entry (start.ts) calls this. */
export function runCli(): void {
  askDescriptorForTerminal();
  main().catch(exitWithError);
}

if (import.meta.main) runCli();
