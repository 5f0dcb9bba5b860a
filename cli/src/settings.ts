// Product settings, fixed at build time (see build-settings.json).
export interface BuildSettings {
  cliVersion: string;
  runtimeVersion: string;
  productSite: string;
  /** The local development site that login sends a person to for loopback registries. */
  localDevSite: string;
  legacyRegistryHost: string;
  publicNpmRegistry: string;
  publicNpmWebHost: string;
  runtimeReleaseBase: string;
  runtimeAssetSHA256: Record<string, string>;
}

declare const __VUN_SETTINGS__: BuildSettings;

export const SETTINGS: BuildSettings = __VUN_SETTINGS__;
