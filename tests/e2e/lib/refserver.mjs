// Starts tarnwell-refserver with its test controls, and talks to it directly to set the scene
// (accounts, trees, extra versions, conflicts, other devices) that the page then shows.
import { spawn } from "node:child_process";
import { createHash, randomUUID } from "node:crypto";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";

const ADDRESS_LINE = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/;

function firstLine(child, timeoutMs) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(
      () => reject(new Error("reference server printed no address")),
      timeoutMs,
    );
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`reference server exited with ${code} at start`));
    });
  });
}

async function exchange(origin, method, route, { body, token, key } = {}) {
  const headers = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token) headers.Authorization = `Bearer ${token}`;
  if (key) headers["Idempotency-Key"] = key;
  const response = await fetch(origin + route, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  const json = text ? JSON.parse(text) : {};
  if (!response.ok) {
    throw new Error(`${method} ${route}: ${response.status} ${text}`);
  }
  return json.data ?? json;
}

const sha256 = (text) => createHash("sha256").update(text).digest("hex");

/** An API session of one device, for what the page under test does not do itself. */
export class ApiClient {
  constructor(origin, token) {
    this.origin = origin;
    this.token = token;
  }

  call(method, route, body) {
    return exchange(this.origin, method, `/api/v1${route}`, {
      body,
      token: this.token,
      key: method === "GET" ? undefined : randomUUID(),
    });
  }

  node(id) {
    return this.call("GET", `/nodes/${id}`);
  }

  /**
   * Uploads `content` as a new version of a file whose content this account already stores (so
   * the server finishes the upload at once). A stale base makes a conflict copy and record.
   */
  async uploadVersion(nodeId, baseVersionId, content) {
    return this.call("POST", "/uploads", {
      target_node_id: nodeId,
      base_version_id: baseVersionId,
      size_bytes: Buffer.byteLength(content),
      sha256: sha256(content),
    });
  }
}

/** Starts a reference server on a fresh data folder. */
export async function startRefServer() {
  const binary = process.env.TARNWELL_REFSERVER;
  if (!binary)
    throw new Error(
      "TARNWELL_REFSERVER is not set (run the specs through run.mjs)",
    );
  const dataDir = await mkdtemp(path.join(tmpdir(), "tarnwell-e2e-server-"));
  const child = spawn(
    binary,
    [
      "--listen",
      "127.0.0.1:0",
      "--data",
      dataDir,
      "--test-controls",
      "--threads",
      "16",
    ],
    { stdio: ["ignore", "pipe", "inherit"] },
  );
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const line = await firstLine(child, 20000);
  const match = ADDRESS_LINE.exec(line);
  if (!match) throw new Error(`unexpected first line of the server: ${line}`);
  const origin = match[1];
  const control = (method, route, body) =>
    exchange(origin, method, `/_test${route}`, { body });

  return {
    origin,
    control,
    /** Creates an account; answers `id`, `email`, `root_id`. */
    createUser: ({ email, password, role = "user" }) =>
      control("POST", "/users", { email, password, role }),
    /** Creates entries ({path, content} or {path, kind: "directory"}); answers ids by path. */
    async tree(email, entries, parentId) {
      const body = { email, entries };
      if (parentId) body.parent_id = parentId;
      return (await control("POST", "/tree", body)).ids;
    },
    /** Signs in as another device of the account. */
    async login(email, password, deviceName = "测试设备") {
      const session = await exchange(origin, "POST", "/api/v1/auth/login", {
        body: {
          email,
          password,
          device: {
            client_instance_id: randomUUID(),
            name: deviceName,
            platform: "linux",
            app_version: "0.0.0-test",
          },
        },
      });
      return new ApiClient(origin, session.access_token);
    },
    async stop() {
      child.kill("SIGTERM");
      await exited;
      await rm(dataDir, { recursive: true, force: true });
    },
  };
}
