// Small pieces that the package modules share: a Ui for a caller's partial log, and
// reading a package spec.
import { createUi, type Ui } from "../ui";

export function asUi(log?: Partial<Ui>): Ui {
  if (log && typeof log.status === "function" && typeof log.clearStatus === "function") return log as Ui;
  return createUi();
}

export function setStatus(log: Partial<Ui>, msg: string): void {
  if (typeof log.status === "function") log.status(msg);
  else log.info?.(msg);
}

/** "name@range" (a scope's leading "@" is part of the name); no range is "latest". */
export function parsePackageSpec(spec: string): { name: string; range: string } {
  const at = spec.startsWith("@") ? spec.indexOf("@", 1) : spec.lastIndexOf("@");
  if (at === -1) return { name: spec, range: "latest" };
  return { name: spec.slice(0, at), range: spec.slice(at + 1) || "latest" };
}
