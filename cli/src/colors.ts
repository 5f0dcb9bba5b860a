// Colour styles that fall back to plain text when colour is off.

/** Colour only on a terminal, unless NO_COLOR is set or FORCE_COLOR is "0"; checked at every use. */
export function enabled(): boolean {
  if (!process.stdout.isTTY) return false;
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
