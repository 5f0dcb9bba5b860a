// Changing a JSON file's text to hold a new value while every part the change leaves keeps
// its bytes: number spellings, escapes, key order, layout, line ends.
import { getNodeValue, parseTree, type Node, type ParseError } from "jsonc-parser";
import { isRecord } from "./config";

interface Edit {
  offset: number;
  length: number;
  content: string;
}

/** The file's indentation unit, from its first indented line (2 spaces when it has none). */
function indentUnit(text: string): string {
  const lead = /\n([ \t]+)\S/.exec(text)?.[1];
  if (lead?.startsWith("\t")) return "\t";
  return " ".repeat(lead ? lead.length : 2);
}

/**
 * `text` (JSON without a byte order mark) changed so that it reads as `value`, or undefined
 * when it is not strict JSON or `value` is another kind of value than the whole document.
 * Values equal to what the text holds keep its spelling; a key written twice counts with
 * its last value, as JSON.parse reads it.
 */
export function editJsonText(text: string, value: unknown): string | undefined {
  const errors: ParseError[] = [];
  const tree = parseTree(text, errors, { disallowComments: true, allowTrailingComma: false });
  if (!tree || errors.length > 0) return undefined;
  const eol = text.includes("\r\n") ? "\r\n" : "\n";
  const unit = indentUnit(text);

  /** The white space that starts the line on which `offset` stands. */
  const lineIndent = (offset: number) => {
    const start = text.lastIndexOf("\n", offset - 1) + 1;
    return /^[ \t]*/.exec(text.slice(start, offset))![0];
  };
  /** `v` as JSON in the file's layout, its later lines indented from `indent`. */
  const layout = (v: unknown, indent: string) => JSON.stringify(v, null, unit).split("\n").join(eol + indent);
  const isPlain = (v: unknown) => v === null || ["string", "number", "boolean"].includes(typeof v);

  const edits: Edit[] = [];
  const replace = (node: Node, v: unknown) => {
    const content = isPlain(v) ? JSON.stringify(v) : layout(v, lineIndent(node.offset));
    edits.push({ offset: node.offset, length: node.length, content });
  };

  const diffObject = (node: Node, v: Record<string, unknown>) => {
    const properties = node.children ?? [];
    const keyOf = (property: Node) => String(property.children?.[0]?.value);
    const last = new Map<string, Node>();
    for (const property of properties) last.set(keyOf(property), property);
    const kept = properties.filter((p) => v[keyOf(p)] !== undefined);
    const added = Object.keys(v).filter((key) => !last.has(key) && v[key] !== undefined);
    if (kept.length === 0 && (added.length === 0 || properties.length > 0)) {
      if (properties.length > 0 || added.length > 0) replace(node, v);
      return;
    }
    for (const property of kept) {
      if (last.get(keyOf(property)) === property) diff(property.children![1]!, v[keyOf(property)]);
    }
    // A removed property goes with the separator before it, or, at the start, the one after it.
    properties.forEach((property, i) => {
      if (v[keyOf(property)] !== undefined) return;
      const firstKept = properties.indexOf(kept[0]!);
      if (i < firstKept) edits.push({ offset: property.offset, length: properties[i + 1]!.offset - property.offset, content: "" });
      else {
        const previous = properties[i - 1]!;
        edits.push({ offset: previous.offset + previous.length, length: property.offset + property.length - previous.offset - previous.length, content: "" });
      }
    });
    if (added.length === 0) return;

    const entry = (key: string, indent: string) => `${JSON.stringify(key)}: ${layout(v[key], indent)}`;
    if (properties.length === 0) {
      const outer = lineIndent(node.offset);
      const inner = outer + unit;
      const body = added.map((key) => inner + entry(key, inner)).join(`,${eol}`);
      edits.push({ offset: node.offset, length: node.length, content: `{${eol}${body}${eol}${outer}}` });
      return;
    }
    const inline = !text.slice(node.offset, kept[0]!.offset).includes("\n");
    const indent = inline ? "" : lineIndent(kept[0]!.offset);
    const separator = inline ? ", " : `,${eol}${indent}`;
    const compact = (key: string) => `${JSON.stringify(key)}: ${JSON.stringify(v[key])}`;
    const show = (key: string) => (inline ? compact(key) : entry(key, indent));
    // Each new key goes after the kept keys that come before it in the new value.
    const order = Object.keys(v);
    const anchors = new Map<Node | undefined, string[]>();
    for (const key of added) {
      const before = new Set(order.slice(0, order.indexOf(key)));
      const anchor = kept.filter((p) => before.has(keyOf(p))).at(-1);
      anchors.set(anchor, [...(anchors.get(anchor) ?? []), key]);
    }
    for (const [anchor, keys] of anchors) {
      const shown = keys.map(show).join(separator);
      if (anchor) edits.push({ offset: anchor.offset + anchor.length, length: 0, content: separator + shown });
      else edits.push({ offset: kept[0]!.offset, length: 0, content: shown + separator });
    }
  };

  const diff = (node: Node, v: unknown) => {
    if (node.type === "object" && isRecord(v)) return diffObject(node, v);
    if (node.type === "array" && Array.isArray(v) && node.children?.length === v.length) {
      node.children.forEach((child, i) => diff(child, v[i]));
      return;
    }
    // Equal as values (1.50 and 1.5, "\u00e9" and "é"): the file's spelling stays.
    if (JSON.stringify(getNodeValue(node)) !== JSON.stringify(v)) replace(node, v);
  };

  if (!isRecord(value) && !Array.isArray(value)) return undefined;
  diff(tree, value);
  if (edits.some((e) => e.offset === tree.offset && e.length === tree.length)) return undefined;
  // Right to left; at one offset a removal before the insertion that takes its place.
  edits.sort((a, b) => b.offset - a.offset || b.length - a.length);
  let out = text;
  for (const { offset, length, content } of edits) out = out.slice(0, offset) + content + out.slice(offset + length);
  return out;
}
