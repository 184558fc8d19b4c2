// Registration, sign-in, the signed-in frame and sign-out, against the reference server.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { PASSWORD, openScene, signIn, signOut } from "../lib/scene.mjs";

const USER_NAV = [
  "云盘",
  "同步",
  "快捷访问",
  "分享",
  "搜索",
  "回收站",
  "冲突",
  "账户",
];

describe("session screens", () => {
  let scene;
  let page;

  before(async () => {
    scene = await openScene();
    page = scene.page;
  });

  after(async () => {
    await scene?.close();
  });

  const navLabels = () =>
    page
      .getByRole("navigation", { name: "主导航" })
      .getByRole("button")
      .allTextContents();

  test("registration refuses a mismatched confirmation without a call, then registers", async () => {
    await page.getByRole("button", { name: "注册普通账户" }).click();
    await page.getByRole("heading", { name: "创建普通账户" }).waitFor();
    const form = page.locator(".signin-form");
    await form.getByLabel("服务器地址").fill(scene.server.origin);
    await form.getByLabel("邮箱").fill("new.user@example.test");
    await form.getByLabel("密码", { exact: true }).fill(PASSWORD);
    await form.getByLabel("确认密码").fill(`${PASSWORD}!`);
    const mark = scene.calls.mark();
    await form.getByRole("button", { name: "创建普通账户" }).click();
    await page
      .getByRole("alert")
      .filter({ hasText: "两次输入的密码不一致" })
      .waitFor();
    assert.equal(
      await page.getByRole("alert").textContent(),
      "两次输入的密码不一致",
    );
    assert.deepEqual(scene.calls.since(mark), []);
    // In the smallest window the error line is still in sight without scrolling.
    await page.setViewportSize({ width: 800, height: 600 });
    const line = await page.getByRole("alert").boundingBox();
    assert.ok(line.y >= 0 && line.y + line.height <= 600, JSON.stringify(line));
    const card = await page
      .locator(".signin-card")
      .evaluate((el) => [
        el.getBoundingClientRect().width,
        getComputedStyle(el).borderRadius,
      ]);
    assert.deepEqual(card, [370, "22px"]);
    await page.setViewportSize({ width: 1024, height: 768 });

    await form.getByLabel("确认密码").fill(PASSWORD);
    await form.getByRole("button", { name: "创建普通账户" }).click();
    await page.getByText("注册成功，现在可以使用邮箱和密码登录").waitFor();
    await page.getByRole("heading", { name: "欢迎回来" }).waitFor();
    assert.deepEqual(scene.calls.since(mark), [
      {
        method: "Register",
        args: [scene.server.origin, "new.user@example.test", PASSWORD],
      },
    ]);
    assert.equal(await page.getByRole("alert").count(), 0);
  });

  test("a user signs in: the root is listed, no administration entry, the status area", async () => {
    await scene.server.tree("new.user@example.test", [
      { path: "文档", kind: "directory" },
      { path: "说明.txt", content: "你好" },
    ]);
    const mark = scene.calls.mark();
    await signIn(scene, { email: "new.user@example.test" });
    const rows = page.locator(".row .name-text");
    await rows.first().waitFor();
    assert.deepEqual(
      (await rows.allTextContents()).sort(),
      ["文档", "说明.txt"].sort(),
    );
    assert.deepEqual(
      scene.calls.since(mark).map((call) => call.method),
      ["Login", "Root", "ListNodes"],
    );
    assert.deepEqual(await navLabels(), USER_NAV);
    assert.equal(
      await page.locator(".topbar .eyebrow").textContent(),
      scene.server.origin,
    );

    const status = page.locator(".sidebar-status");
    assert.equal(
      await status.locator(".status-headline").textContent(),
      "云盘已连接",
    );
    assert.deepEqual(await status.locator(".status-small").allTextContents(), [
      "云盘文件不会自动下载",
    ]);
    // The sign-in form no longer holds the password.
    await signOut(page);
    assert.equal(
      await page
        .locator(".signin-form")
        .getByLabel("密码", { exact: true })
        .inputValue(),
      "",
    );
    await signIn(scene, { email: "new.user@example.test" });
  });

  test("the frame keeps its layout rules at 1024x768 and 800x600", async () => {
    const look = () =>
      page.evaluate(() => {
        const style = (selector) =>
          getComputedStyle(document.querySelector(selector));
        return {
          sidebar: [
            document.querySelector(".sidebar").getBoundingClientRect().width,
            style(".sidebar").backgroundColor,
          ],
          active: style(".nav-item.active").backgroundColor,
          page: [style(".main").backgroundColor, style(".main").color],
          primary: [
            style("button.primary").backgroundColor,
            style("button.primary").borderRadius,
          ],
          list: style(".list").borderRadius,
          width: document.scrollingElement.scrollWidth,
        };
      });
    const common = {
      active: "rgb(52, 70, 108)",
      page: ["rgb(246, 248, 252)", "rgb(35, 48, 71)"],
      primary: ["rgb(60, 95, 189)", "9px"],
      list: "14px",
    };
    const sizes = [
      [1024, 768, 215, 1024],
      [800, 600, 170, 800],
      [600, 500, 170, 650],
    ];
    for (const [width, height, sidebar, pageWidth] of sizes) {
      await page.setViewportSize({ width, height });
      assert.deepEqual(await look(), {
        ...common,
        sidebar: [sidebar, "rgb(29, 43, 73)"],
        width: pageWidth,
      });
    }
    await page.setViewportSize({ width: 1024, height: 768 });
  });

  test("transfer progress shows in the sidebar foot, 100% for a total of 0", async () => {
    await scene.host.waitForSubscribers(1);
    const progress = page.locator(".sidebar .progress-text");
    await scene.host.emit("transfer-progress", ["t1", "a.txt", 512, 1024]);
    await progress.filter({ hasText: "a.txt: 50%" }).waitFor();
    await scene.host.emit("transfer-progress", ["t2", "空文件.txt", 0, 0]);
    await progress.filter({ hasText: "空文件.txt: 100%" }).waitFor();
    await scene.host.emit("transfer-progress", ["t3", "b.bin", 2, 3]);
    await progress.filter({ hasText: "b.bin: 67%" }).waitFor();
  });

  test("sign-out calls Logout and returns to the sign-in card", async () => {
    const mark = scene.calls.mark();
    await signOut(page);
    assert.deepEqual(
      scene.calls.since(mark).map((call) => call.method),
      ["Logout"],
    );
    assert.equal(await page.locator(".sidebar").count(), 0);
    assert.equal(
      await page.locator(".signin-form").getByLabel("服务器地址").inputValue(),
      scene.server.origin,
    );
  });

  test("an administrator gets the 用户管理 entry, last", async () => {
    const admin = await scene.newUser("admin");
    await signIn(scene, admin);
    assert.deepEqual(await navLabels(), [...USER_NAV, "用户管理"]);
    await page
      .getByRole("navigation", { name: "主导航" })
      .getByRole("button", { name: "用户管理" })
      .click();
    await page.getByRole("heading", { name: "用户管理", level: 1 }).waitFor();
    await page.getByText(admin.email, { exact: true }).first().waitFor();
    await signOut(page);
  });

  test("the page raised no uncaught errors", () => {
    assert.deepEqual(scene.errors, []);
  });
});
