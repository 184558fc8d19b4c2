// The cloud browser, search, collections, versions, trash and conflicts, against the
// reference server.
import assert from "node:assert/strict";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  idle,
  listedNames,
  navigate,
  openScene,
  row,
  signIn,
} from "../lib/scene.mjs";

describe("cloud file screens", () => {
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
      { path: "项目", kind: "directory" },
      { path: "归档", kind: "directory" },
      { path: "项目/计划/细节.txt", content: "细节" },
      { path: "归档/旧报告.txt", content: "report v2" },
      { path: "a.txt", content: "alpha" },
      { path: "b.txt", content: "beta" },
      { path: "c.txt", content: "gamma" },
      { path: "报告.txt", content: "report v1" },
    ]);
    api = await scene.server.login(user.email, user.password);
    localDir = await mkdtemp(path.join(tmpdir(), "tarnwell-e2e-drop-"));
    await signIn(scene, user);
  });

  after(async () => {
    await scene?.close();
    if (localDir) await rm(localDir, { recursive: true, force: true });
  });

  const crumbs = () =>
    page
      .getByRole("navigation", { name: "路径" })
      .locator(".crumb")
      .allTextContents();
  const notice = (text) =>
    page
      .locator(".banners .banner-notice .banner-text")
      .filter({ hasText: text });
  const root = () =>
    page
      .getByRole("navigation", { name: "路径" })
      .getByRole("button", { name: "根目录" })
      .click();

  test("browses into directories and back by the breadcrumbs", async () => {
    await row(page, "项目")
      .getByRole("button", { name: "项目", exact: true })
      .click();
    await row(page, "计划").waitFor();
    await row(page, "计划")
      .getByRole("button", { name: "计划", exact: true })
      .click();
    await row(page, "细节.txt").waitFor();
    assert.deepEqual(await crumbs(), ["根目录", "/项目", "/计划"]);
    assert.equal(
      await page
        .getByRole("navigation", { name: "路径" })
        .locator("strong")
        .textContent(),
      "计划",
    );

    await page
      .getByRole("navigation", { name: "路径" })
      .getByRole("button", { name: "项目" })
      .click();
    await row(page, "计划").waitFor();
    assert.deepEqual(await crumbs(), ["根目录", "/项目"]);

    await root();
    await row(page, "a.txt").waitFor();
    assert.deepEqual(await crumbs(), ["根目录"]);
    assert.deepEqual(
      (await listedNames(page)).sort(),
      ["a.txt", "b.txt", "c.txt", "归档", "报告.txt", "项目"].sort(),
    );
  });

  test("batch trash sends exactly the two selected rows with their lock versions", async () => {
    await row(page, "a.txt")
      .getByRole("checkbox", { name: "选择 a.txt" })
      .check();
    await row(page, "b.txt")
      .getByRole("checkbox", { name: "选择 b.txt" })
      .check();
    scene.dialogs.answer(true);
    const mark = scene.calls.mark();
    await page.getByRole("button", { name: "批量删除" }).click();
    await row(page, "a.txt").waitFor({ state: "detached" });
    await idle(page);
    assert.equal(scene.dialogs.last().message, "将所选 2 项移入回收站？");
    const [batch] = scene.calls.since(mark);
    assert.equal(batch.method, "BatchTrash");
    assert.deepEqual(
      batch.args[0].map((node) => node.id).sort(),
      [ids["a.txt"], ids["b.txt"]].sort(),
    );
    for (const node of batch.args[0]) assert.equal(node.lock_version, 1);
    assert.equal(await row(page, "b.txt").count(), 0);
    assert.equal(await row(page, "c.txt").count(), 1);
    assert.equal(
      await page.getByRole("button", { name: "批量删除" }).isDisabled(),
      true,
    );
  });

  test("rename: an unchanged name sends nothing, a new one renames", async () => {
    const mark = scene.calls.mark();
    scene.dialogs.answer("c.txt");
    await row(page, "c.txt").getByRole("button", { name: "重命名" }).click();
    assert.deepEqual(scene.dialogs.last(), {
      type: "prompt",
      message: "重命名",
      value: "c.txt",
    });
    await idle(page);
    assert.deepEqual(scene.calls.since(mark), []);

    scene.dialogs.answer("c2.txt");
    await row(page, "c.txt").getByRole("button", { name: "重命名" }).click();
    await row(page, "c2.txt").waitFor();
    await notice("操作已完成").waitFor();
    assert.deepEqual(scene.calls.since(mark)[0], {
      method: "RenameNode",
      args: [ids["c.txt"], 1, "c2.txt"],
    });
  });

  test("moves a file with the destination picker", async () => {
    await row(page, "c2.txt").getByRole("button", { name: "移动" }).click();
    const picker = page.getByRole("dialog", { name: "移动“c2.txt”" });
    await picker.getByRole("button", { name: "归档" }).waitFor();
    // The file's own directory cannot be chosen.
    await picker.getByText("文件已经位于该目录").waitFor();
    assert.equal(
      await picker.getByRole("button", { name: "移动到这里" }).isDisabled(),
      true,
    );

    await picker.getByRole("button", { name: "归档" }).click();
    await picker.getByText("此目录下没有子目录").waitFor();
    assert.equal(await picker.locator(".target strong").textContent(), "归档");
    const mark = scene.calls.mark();
    await picker.getByRole("button", { name: "移动到这里" }).click();
    await notice("“c2.txt”已移动到“归档”").waitFor();
    assert.equal(await picker.count(), 0);
    await row(page, "c2.txt").waitFor({ state: "detached" });
    assert.deepEqual(scene.calls.since(mark)[0], {
      method: "MoveNode",
      args: [ids["c.txt"], 2, ids["归档"]],
    });

    // A directory source is shown disabled, so nothing below it can be reached.
    await row(page, "项目").getByRole("button", { name: "复制" }).click();
    const copy = page.getByRole("dialog", { name: "复制“项目”" });
    const source = copy.getByRole("button", { name: /项目/ });
    await source.waitFor();
    assert.equal(await source.isDisabled(), true);
    assert.equal(
      await source.getAttribute("title"),
      "不能把目录移动或复制到自身及其子目录",
    );
    await copy.getByRole("button", { name: "取消" }).click();
    assert.equal(await copy.count(), 0);
  });

  test("three dropped paths and one picked file are uploaded", async () => {
    const paths = [];
    for (const name of ["一.txt", "二.txt", "三.txt"]) {
      const file = path.join(localDir, name);
      await writeFile(file, `内容 ${name}`);
      paths.push(file);
    }
    await page.getByRole("navigation", { name: "路径" }).waitFor();
    const mark = scene.calls.mark();
    await scene.host.emit("files-dropped", [{ paths }]);
    await notice("3 个文件已加入传输队列").waitFor();
    assert.deepEqual(scene.calls.since(mark)[0], {
      method: "UploadPaths",
      args: [user.root_id, paths],
    });
    // One more through the (scripted) file dialog of "上传文件".
    const picked = path.join(localDir, "四.txt");
    await writeFile(picked, "picked");
    await scene.host.queueDialog("files", [picked]);
    await page.getByRole("button", { name: "上传文件" }).click();
    await idle(page);
    assert.equal((await scene.host.dialogs()).at(-1).kind, "files");
    // The transfers run in the background; the directory shows them once they are done.
    const expected = ["一.txt", "二.txt", "三.txt", "四.txt"];
    const deadline = Date.now() + 20000;
    for (;;) {
      await root();
      await idle(page);
      const names = await listedNames(page);
      if (expected.every((name) => names.includes(name))) break;
      if (Date.now() > deadline)
        assert.fail(`uploads not listed: ${names.join(", ")}`);
      await page.waitForTimeout(300);
    }
  });

  test("search lists matches; a blank text keeps the button disabled", async () => {
    await navigate(page, "搜索");
    await page.getByRole("heading", { name: "搜索文件" }).waitFor();
    const box = page.getByRole("searchbox", { name: "按文件名搜索" });
    const button = page
      .getByRole("search")
      .getByRole("button", { name: "搜索" });
    await box.fill("   ");
    assert.equal(await button.isDisabled(), true);
    await box.fill("报告");
    await box.press("Enter");
    await row(page, "旧报告.txt").waitFor();
    assert.deepEqual(
      (await listedNames(page)).sort(),
      ["报告.txt", "旧报告.txt"].sort(),
    );
    assert.deepEqual(scene.calls.named("Search").at(-1).args, ["报告", ""]);
  });

  test("favourite from the browser, then unfavourite in the collections screen", async () => {
    await navigate(page, "云盘");
    await row(page, "报告.txt").getByRole("button", { name: "收藏" }).click();
    await notice("已收藏“报告.txt”").waitFor();

    await navigate(page, "快捷访问");
    await page.getByRole("tab", { name: "收藏" }).click();
    const favourite = page.getByRole("row").filter({
      has: page.getByRole("button", { name: "报告.txt", exact: true }),
    });
    await favourite.waitFor();
    await favourite.getByRole("button", { name: "取消收藏" }).click();
    await page.getByText("已取消收藏“报告.txt”").waitFor();
    await page.getByText("还没有收藏文件").waitFor();
    assert.deepEqual(
      scene.calls.named("SetFavorite").map((call) => call.args),
      [
        [ids["报告.txt"], true],
        [ids["报告.txt"], false],
      ],
    );
  });

  test("restores an older version as a new one", async () => {
    const node = await api.node(ids["报告.txt"]);
    await api.uploadVersion(node.id, node.current_version_id, "report v2");
    const updated = await api.node(node.id);
    assert.notEqual(updated.current_version_id, node.current_version_id);

    await navigate(page, "云盘");
    // In the smallest window the panel, under the list, comes into sight when it opens.
    await page.setViewportSize({ width: 800, height: 600 });
    await row(page, "报告.txt")
      .getByRole("button", { name: "报告.txt", exact: true })
      .click();
    const panel = page.getByRole("region", { name: "历史版本" });
    await panel.getByText("版本 2 · 当前").waitFor();
    // The whole panel, both versions included, is in sight.
    await page.waitForFunction(
      () => {
        const box = document
          .querySelector(".version-panel")
          .getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
      },
      null,
      { timeout: 5000 },
    );
    await page.setViewportSize({ width: 1280, height: 720 });
    const first = panel.locator(".version-row").filter({ hasText: "版本 1" });
    assert.equal(await panel.locator(".version-row").count(), 2);
    assert.equal(
      await panel
        .locator(".version-row")
        .filter({ hasText: "版本 2" })
        .getByRole("button", { name: "恢复" })
        .isDisabled(),
      true,
    );
    scene.dialogs.answer(true);
    const mark = scene.calls.mark();
    await first.getByRole("button", { name: "恢复" }).click();
    await notice("操作已完成").waitFor();
    assert.equal(scene.dialogs.last().message, "恢复为新版本？");
    assert.deepEqual(scene.calls.since(mark)[0], {
      method: "RestoreVersion",
      args: [node.id, node.current_version_id, updated.current_version_id],
    });
    const restored = await api.node(node.id);
    assert.notEqual(restored.current_version_id, updated.current_version_id);
  });

  test("restores one trashed item and purges another", async () => {
    await navigate(page, "回收站");
    const trashRow = (name) =>
      page
        .getByRole("row")
        .filter({ has: page.locator(".name-text", { hasText: name }) });
    // This wait timed out once in a full run; say what the screen showed instead.
    await trashRow("a.txt")
      .waitFor()
      .catch(async (error) => {
        const shown = await page.locator("body").innerText();
        throw new Error(`${error.message}\nthe page showed:\n${shown}`);
      });
    await trashRow("a.txt").getByRole("button", { name: "恢复" }).click();
    await notice("操作已完成").waitFor();
    await trashRow("a.txt").waitFor({ state: "detached" });

    scene.dialogs.answer(true);
    await trashRow("b.txt").getByRole("button", { name: "永久清理" }).click();
    await notice(
      /^“b\.txt”已登记永久清理（等待到期，操作 [0-9a-f-]{8}）$/,
    ).waitFor();
    assert.match(
      scene.dialogs.last().message,
      /^永久清理“b\.txt”？登记后将无法恢复，并在 .+ 到期执行。$/,
    );
    // The purge runs once due; then the trash is empty.
    await scene.server.control("POST", "/clock", { advance_seconds: 120 });
    await scene.server.control("POST", "/maintenance", {});
    await navigate(page, "回收站");
    await page.getByText("回收站为空").waitFor();

    await navigate(page, "云盘");
    await row(page, "a.txt").waitFor();
  });

  test("resolves conflicts: keep both, and use the incoming version", async () => {
    const report = await api.node(ids["报告.txt"]);
    const versions = await api.call("GET", `/nodes/${report.id}/versions`);
    const stale = versions.find((v) => v.id !== report.current_version_id);
    await api.uploadVersion(report.id, stale.id, "alpha");
    await api.uploadVersion(report.id, stale.id, "gamma");

    await navigate(page, "冲突");
    await page.getByRole("heading", { name: "冲突处理" }).waitFor();
    const rows = page.locator(".list .row");
    await rows.nth(1).waitFor();
    assert.equal(await rows.count(), 2);

    await rows.first().getByRole("button", { name: "保留两份" }).click();
    await notice("操作已完成").waitFor();
    await page.waitForFunction(
      () => document.querySelectorAll(".list .row").length === 1,
    );

    scene.dialogs.answer(true);
    await rows.first().getByRole("button", { name: "使用传入版本" }).click();
    await page.getByText("没有待处理冲突").waitFor();
    assert.equal(
      scene.dialogs.last().message,
      "将传入内容恢复为原文件的新版本？",
    );
    assert.deepEqual(
      scene.calls
        .named("ResolveConflict")
        .map((call) => [call.args[1], call.args[3]]),
      [
        ["keep_both", ""],
        ["use_incoming", ""],
      ],
    );
  });

  test("the page raised no uncaught errors", () => {
    assert.deepEqual(scene.errors, []);
  });
});
