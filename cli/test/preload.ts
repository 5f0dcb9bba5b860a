// Unbundled test runs get the same settings the bundle is built with.
import settings from "../../build-settings.json";
(globalThis as Record<string, unknown>).__VUN_SETTINGS__ = settings;
