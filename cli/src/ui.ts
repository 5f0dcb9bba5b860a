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

/** C0 controls but tab, DEL and C1 controls: what a terminal would act on instead of showing. */
const CONTROL = /[\x00-\x08\x0A-\x1F\x7F-\x9F]/g;

/**
 * Text from a registry or a package made safe to print: every control character (ESC,
 * CR, BEL, the C1 CSI/OSC, line breaks) is shown as its \xNN code instead of acting on
 * the terminal.
 */
export function inert(text: unknown): string {
  return String(text).replace(CONTROL, (ch) => `\\x${ch.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`);
}

/** `inert` for several lines of text: the line breaks stay, everything else is shown. */
export function inertLines(text: string): string {
  return text.split("\n").map(inert).join("\n");
}

/** The label as it fits on one line of a terminal `columns` wide (0 or unknown: 80). */
export function fitLabel(label: string, columns: number | undefined): string {
  const width = columns || 80;
  const limit = Math.max(20, width - 3);
  return label.length > limit ? `${label.slice(0, limit - 1)}…` : label;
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
