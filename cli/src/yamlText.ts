// YAML text of plain data, byte for byte as the yaml library's stringify writes it, for the
// shapes a lockfile has: nested records of strings and integers. The library takes ~20 ms
// to write a lockfile of a hundred packages (and as long to load); this takes well under
// one. Anything it is not sure of (a string the library might fold, escape or quote
// otherwise, another kind of value) gives undefined, and the caller asks the library.

/** The characters a string may hold here; the library may write others in other ways. */
const CHARS = /^[A-Za-z0-9._\-/^~<>=+:@#|* ]*$/;
/** How a string that the library writes plain may begin. */
const PLAIN_START = /^[A-Za-z0-9^~<=]/;
/** How a string that the library writes in double quotes begins. */
const QUOTED_START = /^[@*>|#]/;
/** Strings that the core schema reads as something else: null, booleans, numbers. */
const NOT_A_STRING = [
  /^(?:~|null|Null|NULL)$/,
  /^(?:true|True|TRUE|false|False|FALSE)$/,
  /^[-+]?[0-9]+$/,
  /^0o[0-7]+$/,
  /^0x[0-9a-fA-F]+$/,
  /^[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?$/,
];
/** A line no longer than this is never folded by the library (its width is 80). */
const SHORT_LINE = 60;

/** The text, or undefined when the library is to write it. */
export function yamlText(data: object): string | undefined {
  if (Object.keys(data).length === 0) return undefined;
  const lines: string[] = [];
  return writeRecord(data, "", lines) ? `${lines.join("\n")}\n` : undefined;
}

function writeRecord(record: object, indent: string, lines: string[]): boolean {
  for (const [key, value] of Object.entries(record)) {
    const head = scalar(key, indent.length);
    if (head === undefined) return false;
    if (typeof value === "string") {
      const text = scalar(value, indent.length + head.length + 2);
      if (text === undefined) return false;
      lines.push(`${indent}${head}: ${text}`);
    } else if (typeof value === "number" && Number.isSafeInteger(value) && !Object.is(value, -0)) {
      lines.push(`${indent}${head}: ${value}`);
    } else if (typeof value === "object" && value !== null && !Array.isArray(value) && Object.getPrototypeOf(value) === Object.prototype) {
      const inner = value as object;
      if (Object.keys(inner).length === 0) {
        lines.push(`${indent}${head}: {}`);
        continue;
      }
      lines.push(`${indent}${head}:`);
      if (!writeRecord(inner, `${indent}  `, lines)) return false;
    } else {
      return false;
    }
  }
  return true;
}

/** A string as the library writes it starting at `column`: plain, or in double quotes. */
function scalar(text: string, column: number): string | undefined {
  if (column + text.length + 2 > SHORT_LINE || !CHARS.test(text)) return undefined;
  const special =
    text === "" ||
    text.startsWith(" ") ||
    text.endsWith(" ") ||
    text.endsWith(":") ||
    text.includes(": ") ||
    text.includes(" #") ||
    NOT_A_STRING.some((pattern) => pattern.test(text));
  if (!special && PLAIN_START.test(text)) return text;
  if (special || QUOTED_START.test(text)) return `"${text}"`;
  return undefined;
}
