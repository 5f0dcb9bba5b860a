// npm's rules for new package names, plus a refusal of anything path-like.
import { builtinModules } from "node:module";

const RESERVED = new Set(["node_modules", "favicon.ico"]);
const BUILTINS = new Set(builtinModules.filter((m) => !m.startsWith("_")));

function checkPart(part: string, what: string): string | undefined {
  if (part === "") return `${what} is empty`;
  if (part.startsWith(".") || part.startsWith("_")) return `${what} cannot start with "." or "_"`;
  if (part !== part.toLowerCase()) return `${what} cannot contain capital letters`;
  if (/[~'!()*]/.test(part)) return `${what} cannot contain special characters ("~'!()*")`;
  if (encodeURIComponent(part) !== part) return `${what} may only contain URL-friendly characters`;
  return undefined;
}

/** Why `name` is not a valid package name, or undefined when it is one. */
export function packageNameProblem(name: unknown): string | undefined {
  if (typeof name !== "string") return "name must be a string";
  if (name.length === 0) return "name cannot be empty";
  if (name.length > 214) return "name cannot be longer than 214 characters";
  if (name.trim() !== name) return "name cannot have leading or trailing spaces";
  if (RESERVED.has(name)) return `"${name}" is a reserved name`;
  if (BUILTINS.has(name)) return `"${name}" is a core module name`;
  const m = /^@([^/]*)\/([^/]*)$/.exec(name);
  if (m) return checkPart(m[1], "scope") ?? checkPart(m[2], "name");
  if (name.startsWith("@")) return "a scoped name must look like @scope/name";
  return checkPart(name, "name");
}

/** The file-name part of a package name: "@scope/name" → "name". */
export function baseName(name: string): string {
  return name.slice(name.lastIndexOf("/") + 1);
}
