// One-line animated status on a terminal, plus result, success and warning lines.
import { c, stdoutIsTerminal } from "./colors";

export const FRAMES = ["⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"];
export const CLEAR_LINE = "\r\x1B[2K";
const INTERVAL_MS = 80;

export interface Ui {
  status(text: string): void;
  clearStatus(): void;
  info(text: string): void;
  commit(text: string): void;
  success(text: string): void;
  warn(text: string): void;
}

/** Bidirectional controls: they reorder what a line seems to say. */
const BIDI = "\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069";
/** C0 controls but tab, DEL, C1 controls and bidirectional controls: what a terminal would act on instead of showing. */
const CONTROL = new RegExp(`[\\x00-\\x08\\x0A-\\x1F\\x7F-\\x9F${BIDI}]`, "g");

/** A character shown as its code: \xNN up to U+00FF, \uNNNN above. */
function shown(ch: string): string {
  const code = ch.charCodeAt(0);
  const hex = code.toString(16).toUpperCase();
  return code <= 0xff ? `\\x${hex.padStart(2, "0")}` : `\\u${hex.padStart(4, "0")}`;
}

/**
 * Text from a registry or a package made safe to print: every control character (ESC,
 * CR, BEL, the C1 CSI/OSC, line breaks, bidirectional overrides) is shown as its code
 * instead of acting on the terminal.
 */
export function inert(text: unknown): string {
  return String(text).replace(CONTROL, shown);
}

/** `inert` for several lines of text: the line breaks stay, everything else is shown. */
export function inertLines(text: string): string {
  return text.split("\n").map(inert).join("\n");
}

/**
 * In a program's output: an SGR colour sequence (kept), or a character a terminal would
 * act on (shown). Tab, line feed and carriage return pass.
 */
const OUTPUT_CONTROL = new RegExp(`\\x1B\\[[0-9;:]*m|[\\x00-\\x08\\x0B\\x0C\\x0E-\\x1F\\x7F-\\x9F${BIDI}]`, "g");
/** A piece's end that may be the start of a colour sequence, to be judged with what follows. */
const OPEN_SEQUENCE = /\x1B(\[[0-9;:]{0,32})?$/;

/**
 * `inert` for a stream of output pieces that keeps the colour sequences a program writes.
 * A sequence split between pieces is held back until the next piece (or `end`) completes it.
 */
export function inertStream(): { push(text: string): string; end(): string } {
  let held = "";
  const show = (text: string) => text.replace(OUTPUT_CONTROL, (m) => (m.length > 1 ? m : shown(m)));
  return {
    push(text: string) {
      const all = held + text;
      const open = OPEN_SEQUENCE.exec(all);
      held = open ? open[0] : "";
      return show(open ? all.slice(0, open.index) : all);
    },
    end() {
      const rest = show(held);
      held = "";
      return rest;
    },
  };
}

/** The text cut to `limit` UTF-16 units, the last one an ellipsis when anything was cut. */
export function cutText(text: string, limit: number): string {
  return text.length > limit ? `${text.slice(0, limit - 1)}…` : text;
}

/** The label as it fits on one line of a terminal `columns` wide (0 or unknown: 80). */
export function fitLabel(label: string, columns: number | undefined): string {
  const width = columns || 80;
  return cutText(label, Math.max(20, width - 3));
}

export function createUi(): Ui {
  let active = false;
  let label = "";
  let frame = 0;
  let timer: ReturnType<typeof setInterval> | undefined;

  const tty = stdoutIsTerminal;

  const paint = () => {
    if (!tty() || !active) return;
    const spinner = c.cyan(FRAMES[frame % FRAMES.length]!);
    process.stdout.write(`${CLEAR_LINE}${spinner} ${fitLabel(label, process.stdout.columns)}`);
  };

  const clearStatus = () => {
    if (timer !== undefined) {
      clearInterval(timer);
      timer = undefined;
    }
    if (!active) return;
    if (tty()) process.stdout.write(CLEAR_LINE);
    active = false;
    label = "";
  };

  const info = (text: string) => {
    clearStatus();
    // console.log writes the line as process.stdout.write would (in order with it) without
    // building that stream, which costs a short command a good part of its time.
    console.log(text);
  };

  return {
    status(text: string) {
      if (!tty()) return;
      label = text;
      active = true;
      if (timer === undefined) {
        frame = 0;
        paint();
        timer = setInterval(() => {
          frame += 1;
          paint();
        }, INTERVAL_MS);
      } else {
        paint();
      }
    },
    clearStatus,
    info,
    commit: info,
    success(text: string) {
      clearStatus();
      console.log(`${c.green("✔")} ${text}`);
    },
    warn(text: string) {
      clearStatus();
      process.stderr.write(`${c.yellow("warn")} ${text}\n`);
    },
  };
}

/** How long a wait goes unremarked before the status line says what it waits for. */
export const MOMENT_MS = 300;

/**
 * Awaits `work`; once it has taken longer than a moment, the status line shows `text`
 * until the work settles, either way. Only for waits with no status line of their own.
 */
export async function whileWaiting<T>(ui: Ui, text: string, work: Promise<T>): Promise<T> {
  const shown = setTimeout(() => ui.status(text), MOMENT_MS);
  try {
    return await work;
  } finally {
    clearTimeout(shown);
    ui.clearStatus();
  }
}
