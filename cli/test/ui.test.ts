import { afterEach, beforeEach, describe, expect, jest, test } from "bun:test";
import { c, enabled, severityColor } from "../src/colors";
import { createUi, fitLabel, FRAMES, inert, inertLines, inertStream, MOMENT_MS, whileWaiting } from "../src/ui";

// The terminal is simulated on the process's own streams: isTTY, columns and write.
const out = process.stdout as unknown as Record<string, unknown>;
const err = process.stderr as unknown as Record<string, unknown>;
const original = {
  outTTY: Object.getOwnPropertyDescriptor(out, "isTTY"),
  columns: Object.getOwnPropertyDescriptor(out, "columns"),
  outWrite: out.write,
  errWrite: err.write,
  log: console.log,
  NO_COLOR: process.env.NO_COLOR,
  FORCE_COLOR: process.env.FORCE_COLOR,
};
let stdout: string[] = [];
let stderr: string[] = [];

function terminal(tty: boolean, columns?: number) {
  Object.defineProperty(out, "isTTY", { value: tty, configurable: true, writable: true });
  Object.defineProperty(out, "columns", { value: columns, configurable: true, writable: true });
}

beforeEach(() => {
  stdout = [];
  stderr = [];
  out.write = (chunk: string) => {
    stdout.push(String(chunk));
    return true;
  };
  err.write = (chunk: string) => {
    stderr.push(String(chunk));
    return true;
  };
  // Whole lines go out through console.log, which writes to the same standard output.
  console.log = (text: unknown) => {
    stdout.push(`${String(text)}\n`);
  };
  delete process.env.NO_COLOR;
  delete process.env.FORCE_COLOR;
  terminal(true, 80);
  // The spinner runs on a controlled clock: each test moves time itself.
  jest.useFakeTimers();
});

afterEach(() => {
  jest.useRealTimers();
  out.write = original.outWrite;
  err.write = original.errWrite;
  console.log = original.log;
  for (const [name, desc] of [["isTTY", original.outTTY], ["columns", original.columns]] as const) {
    if (desc) Object.defineProperty(out, name, desc);
    else delete out[name];
  }
  for (const name of ["NO_COLOR", "FORCE_COLOR"] as const) {
    if (original[name] === undefined) delete process.env[name];
    else process.env[name] = original[name];
  }
});

describe("colours", () => {
  test.each([
    [true, undefined, undefined, true],
    [true, "", undefined, true],
    [true, "1", undefined, false],
    [true, undefined, "0", false],
    [true, undefined, "1", true],
    [false, undefined, "1", false],
    [false, undefined, "3", false],
  ])("tty=%p NO_COLOR=%p FORCE_COLOR=%p → %p", (tty, noColor, forceColor, expected) => {
    terminal(tty);
    if (noColor !== undefined) process.env.NO_COLOR = noColor;
    if (forceColor !== undefined) process.env.FORCE_COLOR = forceColor;
    expect(enabled()).toBe(expected);
    expect(c.red("x")).toBe(expected ? "\x1B[31mx\x1B[0m" : "x");
  });

  test("the switch is read at every use", () => {
    expect(c.green("ok")).toBe("\x1B[32mok\x1B[0m");
    process.env.NO_COLOR = "yes";
    expect(c.green("ok")).toBe("ok");
  });

  test("styles and nesting", () => {
    expect(c.reset).toBe("\x1B[0m");
    const opening = { dim: 2, bold: 1, green: 32, yellow: 33, red: 31, cyan: 36, magenta: 35, blue: 34, white: 37, gray: 90 };
    for (const [name, code] of Object.entries(opening)) {
      expect(c[name as keyof typeof opening]("t")).toBe(`\x1B[${code}mt\x1B[0m`);
    }
    expect(c.bold(c.red("x"))).toBe("\x1B[1m\x1B[31mx\x1B[0m\x1B[0m");
  });

  test.each([
    ["critical", "\x1B[1m\x1B[31mS\x1B[0m\x1B[0m"],
    ["high", "\x1B[31mS\x1B[0m"],
    ["moderate", "\x1B[33mS\x1B[0m"],
    ["low", "\x1B[36mS\x1B[0m"],
    ["info", "\x1B[90mS\x1B[0m"],
    ["whatever", "\x1B[90mS\x1B[0m"],
  ])("severity %s", (severity, expected) => {
    expect(severityColor(severity)("S")).toBe(expected);
  });
});

describe("inert", () => {
  test.each([
    ["plain text, tabs\tand é — ✔", "plain text, tabs\tand é — ✔"],
    ["\x1B[2K\rspoofed", "\\x1B[2K\\x0Dspoofed"],
    ["\x1B]52;c;ZXZpbA==\x07", "\\x1B]52;c;ZXZpbA==\\x07"],
    ["a\nb\x00c\x7Fd", "a\\x0Ab\\x00c\\x7Fd"],
    ["\u009B2J \u009D0;t\u009C \u0085", "\\x9B2J \\x9D0;t\\x9C \\x85"],
    ["\u00A0\u00FF", "\u00A0\u00FF"],
    ["gpj.\u202Eexe \u2066x\u2069 \u200E\u200F\u061C \u202A\u202B\u202C\u202D", "gpj.\\u202Eexe \\u2066x\\u2069 \\u200E\\u200F\\u061C \\u202A\\u202B\\u202C\\u202D"],
    ["\u200D\u2065\u202F", "\u200D\u2065\u202F"],
    [42, "42"],
  ])("%p → %p", (input, output) => {
    expect(inert(input)).toBe(output);
  });
  test("inertLines keeps line breaks and shows the rest", () => {
    expect(inertLines('{\n  "d": "\u009B31m\x1B"\n}')).toBe('{\n  "d": "\\x9B31m\\x1B"\n}');
  });
});

describe("inertStream", () => {
  const run = (pieces: string[]) => {
    const stream = inertStream();
    return [...pieces.map((piece) => stream.push(piece)), stream.end()];
  };
  // [case, pieces of output, what is written for each piece and at the end]
  test.each([
    ["colour kept, line ends kept", ["\x1B[1;32mok\x1B[0m\tx\r\n"], ["\x1B[1;32mok\x1B[0m\tx\r\n", ""]],
    ["a title, a screen clear and a C1 CSI shown", ["zz\x1B]0;pwned\x07\x1B[2J\u009B2J"], ["zz\\x1B]0;pwned\\x07\\x1B[2J\\x9B2J", ""]],
    ["other controls and bidi shown", ["a\x00\x08\x0B\x0C\x7F\u202Eb"], ["a\\x00\\x08\\x0B\\x0C\\x7F\\u202Eb", ""]],
    ["colour split after ESC", ["red \x1B", "[31mR"], ["red ", "\x1B[31mR", ""]],
    ["colour split inside", ["\x1B[3", "1", "mR"], ["", "", "\x1B[31mR", ""]],
    ["a split sequence that is not a colour", ["a\x1B[", "2J"], ["a", "\\x1B[2J", ""]],
    ["a split OSC", ["a\x1B", "]0;t\x07"], ["a", "\\x1B]0;t\\x07", ""]],
    ["an open sequence at the end is shown", ["done\x1B[1"], ["done", "\\x1B[1"]],
    ["an overlong run of digits is not held", [`\x1B[${"1".repeat(40)}`], [`\\x1B[${"1".repeat(40)}`, ""]],
  ])("%s", (_name, pieces, expected) => {
    expect(run(pieces)).toEqual(expected);
  });
});

describe("fitLabel", () => {
  const label = (n: number) => "x".repeat(n);
  test.each([
    [23, 20, label(20), label(20)],
    [23, 20, label(21), `${label(19)}…`],
    [10, 20, label(21), `${label(19)}…`],
    [0, 77, label(77), label(77)],
    [undefined, 77, label(78), `${label(76)}…`],
    [120, 117, label(200), `${label(116)}…`],
  ])("%p columns (limit %p)", (columns, _limit, text, shown) => {
    expect(fitLabel(text, columns)).toBe(shown);
  });
});

describe("Ui", () => {
  test("not a terminal: status prints nothing and starts no timer; success has no escapes", async () => {
    terminal(false);
    const ui = createUi();
    ui.status("working");
    jest.advanceTimersByTime(1000);
    ui.clearStatus();
    expect(stdout).toEqual([]);
    ui.success("done");
    ui.info("line");
    ui.warn("careful");
    expect(stdout).toEqual(["✔ done\n", "line\n"]);
    expect(stderr).toEqual(["warn careful\n"]);
  });

  test("on a terminal: paints at once, animates every 80 ms, clears once", () => {
    const ui = createUi();
    ui.status("Installing");
    expect(stdout).toEqual([`\r\x1B[2K\x1B[36m${FRAMES[0]}\x1B[0m Installing`]);
    jest.advanceTimersByTime(79);
    expect(stdout.length).toBe(1);
    jest.advanceTimersByTime(1);
    expect(stdout.length).toBe(2);
    jest.advanceTimersByTime(80 * 10); // a full turn and back to the second frame
    const frames = stdout.map((paint) => FRAMES.indexOf(paint.charAt(10)));
    expect(frames).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1]);
    expect(stdout.every((paint) => paint.endsWith(" Installing"))).toBe(true);
    ui.status("Linking");
    const last = stdout[stdout.length - 1]!;
    expect(last.endsWith(" Linking")).toBe(true);
    expect(FRAMES.indexOf(last.charAt(10))).toBe(1); // text replaced, counter kept
    ui.clearStatus();
    const count = stdout.length;
    expect(stdout[count - 1]).toBe("\r\x1B[2K");
    jest.advanceTimersByTime(1000);
    ui.clearStatus();
    expect(stdout.length).toBe(count);
  });

  test("printing ends the status line first", () => {
    const ui = createUi();
    ui.status("busy");
    ui.success("ok");
    expect(stdout.slice(1)).toEqual(["\r\x1B[2K", "\x1B[32m✔\x1B[0m ok\n"]);
    ui.status("again");
    ui.warn("w");
    expect(stdout[stdout.length - 1]).toBe("\r\x1B[2K");
    expect(stderr).toEqual(["\x1B[33mwarn\x1B[0m w\n"]);
    ui.commit("c");
    expect(stdout[stdout.length - 1]).toBe("c\n");
  });

  test("with NO_COLOR the spinner still animates, without colour; labels fit the width", () => {
    process.env.NO_COLOR = "1";
    terminal(true, 23);
    const ui = createUi();
    ui.status("a label that is far too long");
    jest.advanceTimersByTime(80);
    ui.clearStatus();
    expect(stdout).toEqual([
      `\r\x1B[2K${FRAMES[0]} a label that is far…`,
      `\r\x1B[2K${FRAMES[1]} a label that is far…`,
      "\r\x1B[2K",
    ]);
  });

  test("two Ui objects keep their own state", () => {
    const a = createUi();
    const b = createUi();
    a.status("A");
    b.clearStatus();
    expect(stdout).toEqual([`\r\x1B[2K\x1B[36m${FRAMES[0]}\x1B[0m A`]);
    a.clearStatus();
  });

  test.each([
    ["ends within a moment: nothing is shown", MOMENT_MS - 1, []],
    ["outlasts a moment: the status says what it waits for, cleared when it ends", MOMENT_MS, [`\r\x1B[2K\x1B[36m${FRAMES[0]}\x1B[0m Asking`, "\r\x1B[2K"]],
  ])("a wait that %s", async (_label, lasts, painted) => {
    const ui = createUi();
    let end!: () => void;
    const waiting = whileWaiting(ui, "Asking", new Promise<void>((done) => (end = done)));
    jest.advanceTimersByTime(lasts);
    end();
    await waiting;
    jest.advanceTimersByTime(1000);
    expect(stdout).toEqual(painted);
  });

  test("a wait that fails still clears the status line", async () => {
    const ui = createUi();
    let fail!: (err: Error) => void;
    const waiting = whileWaiting(ui, "Asking", new Promise<void>((_, rejected) => (fail = rejected)));
    jest.advanceTimersByTime(MOMENT_MS);
    fail(new Error("gone"));
    await expect(waiting).rejects.toThrow("gone");
    expect(stdout.at(-1)).toBe("\r\x1B[2K");
  });
});
