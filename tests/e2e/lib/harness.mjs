// Starts the test host and a headless Chromium for one spec file.
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

export const CHROMIUM_PATH = "/usr/bin/chromium";

// Headless, no sandbox (root in CI), and no lookups of outside hosts.
export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
];

const ADDRESS_LINE =
  /^testhost (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f-]+)$/;

function firstLine(child, timeoutMs) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    const timer = setTimeout(
      () => reject(new Error("test host printed no address")),
      timeoutMs,
    );
    lines.once("line", (line) => {
      clearTimeout(timer);
      resolve(line);
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      reject(
        new Error(`test host exited with ${code} before printing its address`),
      );
    });
  });
}

/** Starts tarnwell-testhost on a fresh configuration folder. */
export async function startHost() {
  const binary = process.env.TARNWELL_TESTHOST;
  if (!binary)
    throw new Error(
      "TARNWELL_TESTHOST is not set (run the specs through run.mjs)",
    );
  const configDir = await mkdtemp(path.join(tmpdir(), "tarnwell-e2e-config-"));
  const child = spawn(
    binary,
    ["--config-dir", configDir, "--listen", "127.0.0.1:0"],
    {
      stdio: ["ignore", "pipe", "inherit"],
    },
  );
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const line = await firstLine(child, 20000);
  const match = ADDRESS_LINE.exec(line);
  if (!match)
    throw new Error(`unexpected first line of the test host: ${line}`);
  const [, origin, token] = match;

  const request = async (
    method,
    route,
    { body, token: given = token } = {},
  ) => {
    const headers = { "Content-Type": "application/json" };
    if (given !== null) headers["X-Bridge-Token"] = given;
    const response = await fetch(origin + route, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: response.status, json, text, headers: response.headers };
  };

  return {
    origin,
    token,
    pageUrl: `${origin}/?token=${token}`,
    request,
    queueDialog: (kind, paths) =>
      request("POST", "/bridge/test/dialog", { body: { kind, paths } }),
    dialogs: async () => (await request("GET", "/bridge/test/dialog")).json,
    clipboard: async () =>
      (await request("GET", "/bridge/test/clipboard")).json.text,
    emit: async (event, args) =>
      (await request("POST", "/bridge/test/emit", { body: { event, args } }))
        .json.delivered,
    /** Waits until this many pages hold the event stream open. */
    async waitForSubscribers(count, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      while (Date.now() < deadline) {
        const { json } = await request("GET", "/bridge/test/events");
        if (json.subscribers >= count) return;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      throw new Error(`fewer than ${count} pages subscribed to events`);
    },
    async stop() {
      child.kill("SIGTERM");
      await exited;
      await rm(configDir, { recursive: true, force: true });
    },
  };
}

/** Launches headless Chromium on a fresh profile; `viewport` as playwright takes it. */
export async function launchBrowser({ viewport } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), "tarnwell-e2e-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: CHROMIUM_ARGS,
    ...(viewport ? { viewport } : {}),
  });
  return {
    context,
    async close() {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}

/** A new page that records the page's uncaught errors. */
export async function openPage(browser, url) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  const response = await page.goto(url);
  return { page, errors, response };
}
