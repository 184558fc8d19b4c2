// The scope set-up, the sync view and the sidebar's status area, with a real local folder and
// the reference server.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { idle, navigate, openScene, row, signIn } from "../lib/scene.mjs";

async function eventually(check, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

describe("sync screens", () => {
  let scene;
  let page;
  let user;
  let api;
  let ids;
  let localDir;

  before(async () => {
    scene = await openScene();
    page = scene.page;
    user = await scene.newUser();
    ids = await scene.server.tree(user.email, [
      { path: "共享", kind: "directory" },
      { path: "共享/笔记.txt", content: "云端笔记" },
      { path: "其他.txt", content: "不同步" },
      { path: "另一个", kind: "directory" },
    ]);
    api = await scene.server.login(user.email, user.password);
    localDir = await mkdtemp(path.join(tmpdir(), "tarnwell-e2e-sync-"));
    await signIn(scene, user);
  });

  after(async () => {
    await scene?.close();
    if (localDir) await rm(localDir, { recursive: true, force: true });
  });

  const notice = (text) =>
    page
      .locator(".banners .banner-notice .banner-text")
      .filter({ hasText: text });
  const tile = (label) =>
    page.locator(".tile").filter({ hasText: label }).locator(".tile-value");
  const pendingLine = () =>
    page.locator(".sidebar-status .status-small").filter({ hasText: "待处理" });

  test("without a scope the sync view shows the empty state", async () => {
    await navigate(page, "同步");
    await page.getByRole("heading", { name: "尚未建立同步范围" }).waitFor();
    await page.getByRole("button", { name: "前往云盘选择" }).click();
    await page.getByRole("heading", { name: "我的云盘" }).waitFor();
    await row(page, "共享")
      .getByRole("button", { name: "共享", exact: true })
      .click();
    await row(page, "笔记.txt").waitFor();
  });

  test("a cancelled folder dialog or a declined confirmation changes nothing", async () => {
    const mark = scene.calls.mark();
    const seen = scene.dialogs.seen.length;
    await scene.host.queueDialog("folder", []);
    await page.getByRole("button", { name: "同步此目录" }).click();
    await idle(page);
    assert.deepEqual(scene.calls.since(mark), [
      { method: "PrepareSyncScope", args: [ids["共享"]] },
    ]);
    assert.equal(scene.dialogs.seen.length, seen);
    assert.equal(await page.getByRole("alert").count(), 0);

    await scene.host.queueDialog("folder", [localDir]);
    scene.dialogs.answer(false);
    await page.getByRole("button", { name: "同步此目录" }).click();
    await idle(page);
    assert.equal(
      scene.dialogs.last().message,
      [
        "建立以下双向同步？",
        "",
        "云端：共享",
        `本地：${localDir}`,
        "本地现有：0 个文件、0 个目录、0 B",
        "云端现有：1 个文件、0 个目录",
        "",
        "同名但内容不同的本地文件会先保存为恢复副本。",
      ].join("\n"),
    );
    assert.deepEqual(
      scene.calls.since(mark).map((call) => call.method),
      ["PrepareSyncScope", "PrepareSyncScope"],
    );
    assert.equal(
      await page.getByRole("heading", { name: "我的云盘" }).count(),
      1,
    );
  });

  test("a confirmed scope shows the sync view and brings the cloud file down", async () => {
    await scene.host.queueDialog("folder", [localDir]);
    scene.dialogs.answer(true);
    await page.getByRole("button", { name: "同步此目录" }).click();
    await notice("同步范围已建立，只会同步所选云端目录").waitFor();
    await page.getByRole("heading", { name: "同步设置" }).waitFor();
    assert.deepEqual(scene.calls.named("ApplySyncScope").at(-1).args, [
      localDir,
      ids["共享"],
    ]);
    assert.equal(await tile("云端同步目录").textContent(), "共享");
    assert.equal(await tile("本地同步目录").textContent(), localDir);
    assert.equal(await tile("本地同步目录").getAttribute("title"), localDir);

    const note = path.join(localDir, "笔记.txt");
    await eventually(() => existsSync(note), "笔记.txt in the local folder");
    await eventually(
      async () => (await readFile(note, "utf8")) === "云端笔记",
      "its content",
    );
    assert.equal(existsSync(path.join(localDir, "其他.txt")), false);
  });

  test("pause and resume switch the button and the state", async () => {
    await page.getByRole("button", { name: "暂停同步" }).click();
    await page.getByRole("button", { name: "继续同步" }).waitFor();
    assert.equal(await tile("同步状态").textContent(), "paused");
    await page.getByRole("button", { name: "继续同步" }).click();
    await page.getByRole("button", { name: "暂停同步" }).waitFor();
    assert.notEqual(await tile("同步状态").textContent(), "paused");
    const methods = scene.calls.list.map((call) => call.method);
    const pause = methods.lastIndexOf("PauseSync");
    assert.ok(pause >= 0 && methods.indexOf("Status", pause) > pause);
  });

  test("sync now: disabled while it runs, and the pending count while the server refuses", async () => {
    // Slow answers keep the cycle running long enough to look at the button; every state the
    // button takes is recorded, so a short cycle cannot slip between two looks.
    await scene.server.control("POST", "/faults", {
      kind: "delay",
      path: "/api/v1/sync/*",
      delay_ms: 1000,
      count: 6,
    });
    const button = page.locator(".toolbar button.primary");
    await button.evaluate((element) => {
      window.syncButtonStates = [];
      new MutationObserver(() =>
        window.syncButtonStates.push([element.textContent, element.disabled]),
      ).observe(element, {
        attributes: true,
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await button.click();
    await notice(/^本轮同步完成/).waitFor({ timeout: 30000 });
    const states = await page.evaluate(() => window.syncButtonStates);
    const running = states.filter(([label]) => label === "同步中…");
    assert.ok(running.length > 0, JSON.stringify(states));
    assert.ok(
      running.every(([, disabled]) => disabled),
      JSON.stringify(states),
    );
    // The background loop may still be running (the status says so); the button comes back
    // once a status says it has finished.
    await page
      .locator(".toolbar button.primary:not([disabled])", {
        hasText: "立即同步",
      })
      .waitFor({ timeout: 15000 });

    // Local changes the server turns away stay pending and are counted in the sidebar.
    await scene.server.control("POST", "/faults", {
      kind: "fail",
      path: "/api/v1/sync/operations",
      status: 503,
      count: 1000,
    });
    await scene.server.control("POST", "/faults", {
      kind: "fail",
      path: "/api/v1/uploads*",
      status: 503,
      count: 1000,
    });
    for (const name of ["本地一.txt", "本地二.txt"]) {
      await writeFile(path.join(localDir, name), `本地内容 ${name}`);
    }
    const syncNow = async () => {
      await page
        .locator(".toolbar button.primary:not([disabled])", {
          hasText: "立即同步",
        })
        .click({ timeout: 15000 });
      await idle(page);
    };
    await syncNow();
    // The cycle fails on the refused operation; the next status poll counts what waits.
    await page
      .getByRole("alert")
      .filter({ hasText: /^Error: UNAVAILABLE（Trace ID: / })
      .waitFor();
    await pendingLine().waitFor({ timeout: 15000 });
    assert.match(await pendingLine().textContent(), /^待处理 [1-9]\d* 项$/);
    await page.getByRole("alert").getByRole("button", { name: "关闭" }).click();

    await scene.server.control("DELETE", "/faults");
    await eventually(async () => {
      await syncNow();
      return (await pendingLine().count()) === 0;
    }, "the pending count to go");
    await notice(/^本轮同步完成$/).waitFor();
    const listed = await api.call("GET", `/nodes/${ids["共享"]}/children`);
    const names = listed.map((node) => node.name).sort();
    assert.deepEqual(names, ["本地一.txt", "本地二.txt", "笔记.txt"].sort());
  });

  test("choosing another scope says it replaces the current one", async () => {
    await navigate(page, "云盘");
    await page
      .getByRole("navigation", { name: "路径" })
      .getByRole("button", { name: "根目录" })
      .click();
    await row(page, "另一个")
      .getByRole("button", { name: "另一个", exact: true })
      .click();
    await page.getByText("这里还没有文件").waitFor();
    await scene.host.queueDialog("folder", [localDir]);
    scene.dialogs.answer(false);
    const mark = scene.calls.mark();
    await page.getByRole("button", { name: "同步此目录" }).click();
    await idle(page);
    const lines = scene.dialogs.last().message.split("\n");
    assert.equal(lines[2], "云端：另一个");
    assert.equal(lines.at(-1), "这会替换当前同步绑定，但不会删除任一端文件。");
    assert.deepEqual(
      scene.calls.since(mark).map((call) => call.method),
      ["PrepareSyncScope"],
    );
    await navigate(page, "同步");
    assert.equal(await tile("云端同步目录").textContent(), "共享");
  });

  test("stopping sync keeps both sides and shows the empty state", async () => {
    scene.dialogs.answer(true);
    await page.getByRole("button", { name: "停止同步" }).click();
    await notice("已停止自动同步，两端文件均已保留").waitFor();
    assert.equal(
      scene.dialogs.last().message,
      "停止自动同步？本地和云端文件都会保留。",
    );
    await page.getByRole("heading", { name: "尚未建立同步范围" }).waitFor();
    assert.equal(existsSync(path.join(localDir, "本地一.txt")), true);
    assert.equal(
      await page.locator(".sidebar-status .status-headline").textContent(),
      "云盘已连接",
    );
  });

  test("the page raised no uncaught errors", () => {
    assert.deepEqual(scene.errors, []);
  });
});
