// Client of the registry service: account, search, package records, publishing, device login.
import type { CliConfig } from "./config";
import { request } from "./http";

export interface SearchHit {
  name: string;
  version?: string;
  description?: string;
  source?: string;
}

export interface PackageRecord {
  versions?: { version: string }[];
  latest?: string;
  "dist-tags"?: Record<string, string>;
  [key: string]: unknown;
}

export interface PublishBody {
  manifest: Record<string, unknown>;
  tarballBase64: string;
  access: string;
}

export interface DeviceLogin {
  deviceCode: string;
  userCode: string;
  verificationUrl: string;
  expiresIn: number;
}

export interface PollResult {
  status: string;
  token?: string;
}

export class VunApi {
  // Kept by reference: every call reads registry and token as they are at that moment.
  constructor(private readonly config: CliConfig) {}

  headers(): Record<string, string> {
    const headers: Record<string, string> = {
      "user-agent": "vun-cli/1.0",
      accept: "application/json",
      "content-type": "application/json",
    };
    if (this.config.token) headers.authorization = `Bearer ${this.config.token}`;
    return headers;
  }

  url(path: string): string {
    return this.config.registry.replace(/\/$/, "") + path;
  }

  private async send(method: string, path: string, body?: unknown): Promise<Response> {
    return request(
      this.url(path),
      { method, headers: this.headers(), body: body === undefined ? undefined : JSON.stringify(body) },
      { service: "The registry", address: this.config.registry },
    );
  }

  async whoami(): Promise<{ username: string }> {
    const res = await this.send("GET", "/vun/v1/whoami");
    if (!res.ok) throw new Error(`whoami failed (${res.status})`);
    return (await res.json()) as { username: string };
  }

  async search(query: string): Promise<{ packages: SearchHit[] }> {
    const res = await this.send("GET", `/vun/v1/search?q=${encodeURIComponent(query)}`);
    if (!res.ok) throw new Error(`search failed (${res.status})`);
    return (await res.json()) as { packages: SearchHit[] };
  }

  /** The package record, or undefined when the registry has no such package. */
  async getPackage(name: string): Promise<PackageRecord | undefined> {
    const res = await this.send("GET", `/vun/v1/packages/${encodeURIComponent(name)}`);
    if (res.status === 404) return undefined;
    if (!res.ok) throw new Error(`view failed (${res.status})`);
    return (await res.json()) as PackageRecord | undefined;
  }

  async publish(body: PublishBody): Promise<{ name: string; version: string; access: string }> {
    const res = await this.send("PUT", "/vun/v1/publish", body);
    if (!res.ok) throw new Error(`publish failed (${res.status}): ${await res.text()}`);
    return (await res.json()) as { name: string; version: string; access: string };
  }

  async startDeviceLogin(): Promise<DeviceLogin> {
    const res = await this.send("POST", "/api/v1/auth/cli/device");
    if (!res.ok) throw new Error(`device login failed (${res.status})`);
    return (await res.json()) as DeviceLogin;
  }

  async pollDeviceLogin(deviceCode: string): Promise<PollResult> {
    const res = await this.send("POST", "/api/v1/auth/cli/poll", { deviceCode });
    if (!res.ok) throw new Error(`poll failed (${res.status})`);
    return (await res.json()) as PollResult;
  }
}
