// Entry of the bundle. A lone version flag is answered here; every other command line
// compiles the CLI proper (index and all it uses, built as CommonJS text into
// __VUN_CLI_BODY__ by scripts/build-cli.ts) and runs it. Keeping that text out of the
// start-up parse is what makes `vun --version` cheap.
declare const __VUN_CLI_VERSION__: string;
declare const __VUN_CLI_BODY__: string;

type Body = (exports: object, require: NodeJS.Require, module: object, filename: string, dirname: string) => void;

const args = process.argv.slice(2);
if (args.length === 1 && (args[0] === "-v" || args[0] === "--version") && __VUN_CLI_VERSION__) {
  // console.log, not process.stdout: building that stream costs the runtime ~10 ms
  console.log(__VUN_CLI_VERSION__);
} else {
  const cli = { exports: {} as { runCli(): void } };
  // The text is this bundle's own code, fixed at build time.
  const body = (0, eval)(__VUN_CLI_BODY__) as Body;
  body(cli.exports, import.meta.require, cli, import.meta.path, import.meta.dir);
  cli.exports.runCli();
}
