// Stand-ins shared by the Windows install and global package suites.
import type { WindowsInstallOps } from "../../src/packages/global";
import type { Ui } from "../../src/ui";
import { stripAnsi } from "../support";

/** Every line a Ui is given, tagged with its kind; `events` also receives the Windows steps. */
export function recordingUi(events: string[]): Ui {
  return {
    status: (text) => events.push(`status ${text}`),
    clearStatus: () => {},
    info: (text) => events.push(`info ${stripAnsi(text)}`),
    commit: (text) => events.push(`info ${stripAnsi(text)}`),
    success: (text) => events.push(`success ${stripAnsi(text)}`),
    warn: (text) => events.push(`warn ${stripAnsi(text)}`),
  };
}

export function fakeWindows(present: boolean, events: string[]): WindowsInstallOps {
  return {
    present: async () => present,
    update: async () => void events.push("updateWindowsExe"),
    uninstall: async () => void events.push("uninstallWindowsExe"),
  };
}


/**
 * Stand-ins for the Windows programs the CLI starts (powershell, cmd.exe), put first on
 * PATH: each records its name and arguments, one line per run, tab-separated, and then
 * NAME=value for each script path variable it was given.
 */
const SCRIPT_PATH_VARIABLES = ["VUN_INSTALL_DIR", "VUN_STAGED", "VUN_EXE", "VUN_BACKUP", "VUN_SCRIPT"];

export async function fakeWindowsPrograms(dir: string): Promise<{ path: string; runs(): Promise<string[][]>; waitForRuns(count: number): Promise<string[][]> }> {
  const { chmod, mkdir, readFile } = await import("node:fs/promises");
  const { join } = await import("node:path");
  const bin = join(dir, "fake-bin");
  const log = join(dir, "fake-programs.log");
  await mkdir(bin, { recursive: true });
  for (const name of ["powershell", "cmd.exe"]) {
    const path = join(bin, name);
    // One write per run, so a reader never sees half a record.
    const record =
      `line=${name}; for a in "$@"; do line="$line$(printf '\\t%sx' "$a" | tr '\\n' '\\036')"; line="\${line%x}"; done; ` +
      `for v in ${SCRIPT_PATH_VARIABLES.join(" ")}; do x=$(printenv "$v") && line="$line$(printf '\\t%s=%s' "$v" "$x")"; done; ` +
      `printf '%s\\n' "$line" >> '${log}'`;
    await Bun.write(path, `#!/bin/sh\n${record}\n`);
    await chmod(path, 0o755);
  }
  const runs = async () =>
    (await readFile(log, "utf8").catch(() => ""))
      .split("\n")
      .filter(Boolean)
      .map((line) => line.split("\t").map((part) => part.replaceAll("\x1e", "\n")));
  return {
    path: bin,
    runs,
    // The detached start is not waited for by the CLI; its record comes a moment later.
    async waitForRuns(count) {
      const deadline = Date.now() + 5000;
      while ((await runs()).length < count && Date.now() < deadline) await Bun.sleep(20);
      return runs();
    },
  };
}

export interface SignedFixtures {
  dir: string;
  /** A small Windows executable, unsigned. */
  unsigned: string;
  /** Two builds that differ in their code, both signed by certificate A. */
  signedA: string;
  otherSignedA: string;
  /** The first build signed by certificate B. */
  signedB: string;
  /** The first build signed by a certificate with A's subject, issuer and serial number but another key. */
  signedATwin: string;
  /** The first build signed by A with SHA-1 digests. */
  signedASha1: string;
}

/**
 * Windows executables built and signed here: mingw compiles two tiny programs, openssl
 * makes self-signed code-signing certificates, osslsigncode signs with them.
 */
export async function makeSignedExecutables(dir: string): Promise<SignedFixtures> {
  const { join } = await import("node:path");
  const run = async (cmd: string[]) => {
    const proc = Bun.spawn(cmd, { cwd: dir, stdout: "pipe", stderr: "pipe" });
    const [err, code] = await Promise.all([new Response(proc.stderr).text(), proc.exited]);
    if (code !== 0) throw new Error(`${cmd.join(" ")} failed (${code}): ${err}`);
  };
  for (const [name, code] of [["one", 1], ["two", 2]] as const) {
    await Bun.write(join(dir, `${name}.c`), `int main(void) { return ${code}; }\n`);
    await run(["x86_64-w64-mingw32-gcc", "-s", "-o", `${name}.exe`, `${name}.c`]);
  }
  // "a-twin" differs from "a" only in its key: same subject (and so issuer) and serial number.
  for (const [cert, name] of [["a", "a"], ["a-twin", "a"], ["b", "b"]]) {
    await run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "7", "-subj", `/CN=VUN test signer ${name}`,
      "-set_serial", "4242", "-keyout", `${cert}.key`, "-out", `${cert}.crt`]);
  }
  const sign = (cert: string, input: string, output: string, hash = "sha256") =>
    run(["osslsigncode", "sign", "-certs", `${cert}.crt`, "-key", `${cert}.key`, "-h", hash, "-in", input, "-out", output]);
  await sign("a", "one.exe", "one-a.exe");
  await sign("a", "two.exe", "two-a.exe");
  await sign("b", "one.exe", "one-b.exe");
  await sign("a-twin", "one.exe", "one-a-twin.exe");
  await sign("a", "one.exe", "one-a-sha1.exe", "sha1");
  return {
    dir,
    unsigned: join(dir, "one.exe"),
    signedA: join(dir, "one-a.exe"),
    otherSignedA: join(dir, "two-a.exe"),
    signedB: join(dir, "one-b.exe"),
    signedATwin: join(dir, "one-a-twin.exe"),
    signedASha1: join(dir, "one-a-sha1.exe"),
  };
}
