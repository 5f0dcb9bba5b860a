import { describe, expect, test } from "bun:test";
import { stringify } from "yaml";
import { yamlText } from "../src/yamlText";

/** A seeded sequence, so that a failure can be run again. */
function random(seed: number): () => number {
  let state = seed;
  return () => (state = (state * 1103515245 + 12345) & 0x7fffffff) / 0x80000000;
}

describe("the lockfile's YAML text", () => {
  test("a usual lockfile is written as the yaml library writes it, without the library", () => {
    const lock = {
      lockfileVersion: 1,
      packages: {
        "left-pad": { version: "1.3.0", resolved: "left-pad", integrity: "", source: "vun" },
        "@acme/core": { version: "2.0.0-beta.1", resolved: "@acme/core", integrity: "sha512-abc+/=", source: "vun", dependencies: { "left-pad": "^1.3.0", tiny: "*", range: ">=1.0.0 <2", any: "1 || 2" } },
        empty: { version: "0.0.0", resolved: "empty", integrity: "", source: "vun", dependencies: {} },
      },
    };
    expect(yamlText(lock)).toBe(stringify(lock));
    expect(yamlText({ lockfileVersion: 1, packages: {} })).toBe(stringify({ lockfileVersion: 1, packages: {} }));
  });

  test.each([
    ["a fraction", { lockfileVersion: 1.5, packages: {} }],
    ["minus zero", { lockfileVersion: -0, packages: {} }],
    ["a list", { packages: { a: { files: ["x"] } } }],
    ["a long string with spaces, which the library may fold", { packages: { a: { range: `${">=1.0.0 <2 ".repeat(8)}` } } }],
    ["a quote inside", { packages: { "a'b": { version: "1" } } }],
    ["a character beyond ASCII", { packages: { "é": { version: "1.0.0" } } }],
    ["a boolean", { packages: { a: { dev: true } } }],
    ["nothing", {}],
  ])("%s is left to the library", (_name, data) => {
    expect(yamlText(data)).toBeUndefined();
  });

  test("a seeded table of strings: whatever it writes is the library's text, and most of them it writes", () => {
    const next = random(0x5eed);
    const alphabet = "abcXYZ019._-/^~<>=+:@#|* '\",[]{}!%&`?\\é";
    const words = ["1.0.0", "^1.2.3", "~1.2", "~", "*", ">=1 <2", "1 || 2", "@s/n", "true", "False", "null", "1.0", "1e3", "0x1F", "0o17", ".5", "-1", "+1", "", " a", "a ", "a:", "a: b", "x #y", ":a", "-a", "yes", "NaN", ".inf"];
    let written = 0;
    let asked = 0;
    for (let i = 0; i < 30_000; i++) {
      const text =
        next() < 0.3 ? words[Math.floor(next() * words.length)]! : Array.from({ length: Math.floor(next() * 9) }, () => alphabet[Math.floor(next() * alphabet.length)]).join("");
      for (const data of [{ k: text }, { [text]: "v" }, { packages: { [text]: { version: text } } }]) {
        asked += 1;
        const mine = yamlText(data);
        if (mine === undefined) continue;
        written += 1;
        expect(mine).toBe(stringify(data));
      }
    }
    expect(written).toBeGreaterThan(asked / 3);
  });
});
