// The embedded page itself, through the test host's bridge.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, startHost } from "../lib/harness.mjs";

describe("embedded page", () => {
  let host;
  let browser;
  let built = true;

  before(async () => {
    host = await startHost();
    browser = await launchBrowser();
    const index = await host.request("GET", "/", { token: null });
    built = !index.text.includes('name="tarnwell-placeholder"');
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test("asks for the status through the bridge and shows the sign-in card", async (t) => {
    if (!built) return t.skip("the page has not been built into this binary");
    const page = await browser.context.newPage();
    const calls = [];
    page.on("request", (request) => {
      const match = /\/bridge\/call\/([^/?]+)/.exec(request.url());
      if (match) calls.push(match[1]);
    });
    await page.goto(host.pageUrl);
    await page.getByText("欢迎回来").waitFor();
    assert.ok(calls.includes("Status"), `calls made: ${calls.join(", ")}`);
    assert.equal(await page.title(), "tarnwell-desktop");
    await page.close();
  });

  test("opened without the bridge, it says to open it in the desktop program", async (t) => {
    if (!built) return t.skip("the page has not been built into this binary");
    const page = await browser.context.newPage();
    await page.route("**/bridge/client.js", (route) => route.abort());
    await page.goto(host.pageUrl);
    await page.getByText("Error: 请在 Tarnwell 桌面应用中打开此界面").waitFor();
    await page.close();
  });
});
