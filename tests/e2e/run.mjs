// Runs the browser specs with node's test runner: node run.mjs [spec ...] (default: all).
// TARNWELL_TESTHOST names the test host binary; TARNWELL_REFSERVER the reference server (by
// default the one next to the test host).
import { spawn } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

function fail(message) {
  console.error(`e2e: ${message}`);
  process.exit(1);
}

const host = process.env.TARNWELL_TESTHOST;
if (!host || !existsSync(host))
  fail(`test host not found: ${host ?? "(TARNWELL_TESTHOST unset)"}`);
process.env.TARNWELL_REFSERVER ??= path.join(
  path.dirname(path.resolve(host)),
  "tarnwell-refserver",
);
if (!existsSync(process.env.TARNWELL_REFSERVER))
  fail(`reference server not found: ${process.env.TARNWELL_REFSERVER}`);
if (!existsSync(path.join(here, "node_modules", "playwright-core"))) {
  fail(
    "playwright-core is not installed: run scripts/setup (npm ci in tests/e2e)",
  );
}
if (!existsSync("/usr/bin/chromium"))
  fail("/usr/bin/chromium is not installed: run scripts/setup");

const specs = process.argv.slice(2);
const files = specs.length
  ? specs.map((spec) => path.resolve(spec))
  : readdirSync(path.join(here, "specs"))
      .filter((name) => name.endsWith(".spec.mjs"))
      .sort()
      .map((name) => path.join(here, "specs", name));

const child = spawn(
  process.execPath,
  ["--test", "--test-concurrency=1", ...files],
  {
    stdio: "inherit",
    cwd: here,
  },
);
child.on("exit", (code, signal) => process.exit(signal ? 1 : code));
