// Colour styles that fall back to plain text when colour is off.

let terminalTest = (): boolean => Boolean(process.stdout.isTTY);

/** Whether standard output is a terminal, asked at every call. */
export function stdoutIsTerminal(): boolean {
  return terminalTest();
}

/**
 * The CLI's entry asks descriptor 1 itself instead: building process.stdout to read its
 * isTTY costs a start ~25 ms. The answer is the same (the runtime's stream asks the same
 * descriptor); callers that replace process.stdout, such as tests, keep the default.
 */
export function askDescriptorForTerminal(): void {
  const tty = process.binding("tty_wrap") as { isTTY?: (fd: number) => boolean };
  const isTTY = tty.isTTY;
  if (typeof isTTY === "function") terminalTest = () => isTTY(1) === true;
}

/** Colour only on a terminal, unless NO_COLOR is set or FORCE_COLOR is "0"; checked at every use. */
export function enabled(): boolean {
  if (!stdoutIsTerminal()) return false;
  if (process.env.NO_COLOR) return false;
  return process.env.FORCE_COLOR !== "0";
}

const CLOSE = "\x1B[0m";

export type Style = (text: string) => string;

export function wrap(open: string): Style {
  return (text: string) => (enabled() ? `${open}${text}${CLOSE}` : text);
}

export const c = {
  reset: CLOSE,
  dim: wrap("\x1B[2m"),
  bold: wrap("\x1B[1m"),
  green: wrap("\x1B[32m"),
  yellow: wrap("\x1B[33m"),
  red: wrap("\x1B[31m"),
  cyan: wrap("\x1B[36m"),
  magenta: wrap("\x1B[35m"),
  blue: wrap("\x1B[34m"),
  white: wrap("\x1B[37m"),
  gray: wrap("\x1B[90m"),
};

export function severityColor(severity: string): Style {
  switch (severity) {
    case "critical":
      return (text) => c.bold(c.red(text));
    case "high":
      return c.red;
    case "moderate":
      return c.yellow;
    case "low":
      return c.cyan;
    default:
      return c.gray;
  }
}
