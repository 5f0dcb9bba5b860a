// `vun upgrade`: the managed runtime to the pinned version, then the CLI itself, as the
// Windows executable when there is one, else as the global package.
import { RUNTIME_VERSION, upgradeManagedRuntime } from "../runtime/managed";
import { createUi, whileWaiting, type Ui } from "../ui";
import { installGlobalPackages, windowsInstall, type WindowsInstallOps } from "./global";

export async function upgradeCommand(windows: WindowsInstallOps = windowsInstall, ui: Ui = createUi()): Promise<void> {
  ui.info(`Upgrading managed runtime to ${RUNTIME_VERSION}…`);
  await whileWaiting(ui, `Downloading the VUN runtime ${RUNTIME_VERSION}…`, upgradeManagedRuntime());
  ui.success(`Runtime ${RUNTIME_VERSION} ready`);
  if (await windows.present()) {
    await windows.update(ui);
    return;
  }
  await installGlobalPackages(undefined, ["vun"], ui, windows);
}
