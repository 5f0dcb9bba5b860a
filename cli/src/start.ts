// Entry of the bundle. A lone version flag is answered here. The CLI proper (index and
// all it uses) and each heavy library are CommonJS texts that scripts/build-cli.ts
// stores, in a comment, as the body of the function __vunStored after this code: the
// runtime's parser only skips them, and a command compiles the CLI and then just the
// libraries it reaches, each on its first require. The function's source text gives
// them back without reading the file again.
declare const __VUN_CLI_VERSION__: string;
/** The prefix under which the CLI requires a library that is stored as a part. */
declare const __VUN_LIBRARY_PREFIX__: string;
/** Starts and ends each stored part's name; never found in a part's text. */
declare const __VUN_PART_MARK__: string;
/** What "*\/" became in a stored part, so that it does not end the comment. */
declare const __VUN_COMMENT_END__: string;
declare function __vunStored(): void;

type Body = (exports: object, require: (id: string) => unknown, module: object, filename: string, dirname: string) => void;

const args = process.argv.slice(2);
if (args.length === 1 && (args[0] === "-v" || args[0] === "--version") && __VUN_CLI_VERSION__) {
  // console.log, not process.stdout: building that stream costs the runtime ~10 ms
  console.log(__VUN_CLI_VERSION__);
} else {
  const stored = __vunStored.toString();
  const libraries = new Map<string, unknown>();

  const part = (name: string): string => {
    const mark = `${__VUN_PART_MARK__}${name}${__VUN_PART_MARK__}`;
    const start = stored.indexOf(mark);
    if (start === -1) throw new Error(`${import.meta.path} lacks its part ${name}; reinstall VUN`);
    const text = stored.slice(start + mark.length, stored.indexOf(__VUN_PART_MARK__, start + mark.length));
    return text.includes(__VUN_COMMENT_END__) ? text.replaceAll(__VUN_COMMENT_END__, "*/") : text;
  };

  const run = (name: string): unknown => {
    const module = { exports: {} };
    const body = (0, eval)(part(name)) as Body;
    body(module.exports, load, module, import.meta.path, import.meta.dir);
    return module.exports;
  };

  function load(id: string): unknown {
    if (!id.startsWith(__VUN_LIBRARY_PREFIX__)) return import.meta.require(id);
    const name = id.slice(__VUN_LIBRARY_PREFIX__.length);
    if (!libraries.has(name)) libraries.set(name, run(name));
    return libraries.get(name);
  }

  (run("cli") as { runCli(): void }).runCli();
}
