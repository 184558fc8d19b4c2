// window.tarnwell of the test host, driven from a real browser page.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, startHost } from "../lib/harness.mjs";

describe("test host bridge", () => {
  let host;
  let browser;
  let page;
  let errors;
  let response;

  before(async () => {
    host = await startHost();
    browser = await launchBrowser();
    ({ page, errors, response } = await openPage(browser, host.pageUrl));
  });

  after(async () => {
    await browser?.close();
    await host?.stop();
  });

  test("the page comes with its content policy and the bridge script first", async () => {
    assert.equal(
      response.headers()["content-security-policy"],
      "default-src 'self'",
    );
    const firstScript = await page.evaluate(
      () => document.head.querySelector("script")?.src,
    );
    assert.equal(firstScript, `${host.origin}/bridge/client.js`);
    assert.deepEqual(
      await page.evaluate(() => Object.keys(window.tarnwell).sort()),
      ["call", "off", "on", "setClipboard"],
    );
  });

  test("calls resolve with their JSON result and reject with the error text", async () => {
    const seen = await page.evaluate(async () => {
      const settle = (promise) =>
        promise.then(
          (ok) => ({ ok }),
          (err) => ({ isError: err instanceof Error, message: err.message }),
        );
      return {
        echo: await settle(
          window.tarnwell.call("Echo", 1, "二", { a: [true] }, null),
        ),
        failed: await settle(
          window.tarnwell.call("Fail", "两次输入的密码不一致"),
        ),
        unknown: await settle(window.tarnwell.call("NoSuchMethod", 1)),
        badName: await settle(window.tarnwell.call("../Echo")),
      };
    });
    assert.deepEqual(seen.echo, { ok: [1, "二", { a: [true] }, null] });
    assert.deepEqual(seen.failed, {
      isError: true,
      message: "两次输入的密码不一致",
    });
    assert.deepEqual(seen.unknown, {
      isError: true,
      message: 'unknown method "NoSuchMethod"',
    });
    assert.equal(seen.badName.isError, true);
  });

  test("events reach every handler with their values spread, until off", async () => {
    await page.evaluate(() => {
      window.seen = { first: [], second: [], marker: 0 };
      window.tarnwell.on("transfer-progress", (...args) =>
        window.seen.first.push(args),
      );
      window.tarnwell.on("transfer-progress", (...args) =>
        window.seen.second.push(args),
      );
      window.tarnwell.on("marker", () => (window.seen.marker += 1));
    });
    await host.waitForSubscribers(1);
    assert.equal(
      await host.emit("transfer-progress", ["t1", "a.txt", 0, 0]),
      1,
    );
    assert.equal(await host.emit("marker", []), 1);
    await page.waitForFunction(() => window.seen.marker === 1);
    await page.evaluate(() => window.tarnwell.off("transfer-progress"));
    await host.emit("transfer-progress", ["t1", "a.txt", 5, 5]);
    await host.emit("marker", []);
    await page.waitForFunction(() => window.seen.marker === 2);
    const seen = await page.evaluate(() => window.seen);
    assert.deepEqual(seen.first, [["t1", "a.txt", 0, 0]]);
    assert.deepEqual(seen.second, [["t1", "a.txt", 0, 0]]);
  });

  test("scripted dialogs answer in order, cancel with no paths and are logged", async () => {
    assert.equal(
      (await host.queueDialog("folder", ["/home/u/同步"])).status,
      200,
    );
    assert.equal((await host.queueDialog("files", [])).status, 200);
    assert.equal((await host.queueDialog("sideways", [])).status, 400);
    const seen = await page.evaluate(async () => {
      const settle = (promise) =>
        promise.then(
          (ok) => ({ ok }),
          (err) => ({ error: err.message }),
        );
      return {
        folder: await settle(window.tarnwell.call("PickFolder")),
        files: await settle(window.tarnwell.call("PickFiles")),
        save: await settle(
          window.tarnwell.call("SaveAs", "report (版本 3).pdf"),
        ),
      };
    });
    assert.deepEqual(seen.folder, { ok: "/home/u/同步" });
    assert.deepEqual(seen.files, { ok: [] });
    assert.deepEqual(seen.save, {
      error: "no scripted answer for the save dialog",
    });
    assert.deepEqual(await host.dialogs(), [
      { kind: "folder", title: "选择同步文件夹", default_name: "" },
      { kind: "files", title: "选择要上传的文件", default_name: "" },
      {
        kind: "save",
        title: "保存下载文件",
        default_name: "report (版本 3).pdf",
      },
    ]);
  });

  test("setClipboard lands on the scripted clipboard", async () => {
    assert.equal(
      await page.evaluate(() =>
        window.tarnwell.setClipboard("https://h/share/tok"),
      ),
      undefined,
    );
    assert.equal(await host.clipboard(), "https://h/share/tok");
  });

  test("bridge routes refuse requests without the right token", async () => {
    const wrong = "0".repeat(host.token.length);
    for (const [method, route, body] of [
      ["POST", "/bridge/call/Echo", [1]],
      ["GET", "/bridge/events"],
      ["POST", "/bridge/clipboard", { text: "x" }],
      ["POST", "/bridge/test/dialog", { kind: "folder", paths: ["/"] }],
      ["GET", "/bridge/test/clipboard"],
      ["POST", "/bridge/test/emit", { event: "x", args: [] }],
    ]) {
      for (const token of [null, wrong]) {
        const answer = await host.request(method, route, { body, token });
        assert.equal(
          answer.status,
          403,
          `${method} ${route} with token ${token}`,
        );
      }
    }
    const script = await host.request("GET", "/bridge/client.js", {
      token: null,
    });
    assert.equal(script.status, 200);
    assert.ok(
      !script.text.includes(host.token),
      "the public script must not carry the token",
    );
  });

  test("the page raised no uncaught errors", () => {
    assert.deepEqual(errors, []);
  });
});
