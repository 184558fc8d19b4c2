// The administration screen against the reference server: creation with its one-time token,
// editing, password reset, and demoting one's own account.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { inView, navigate, openScene, signIn } from "../lib/scene.mjs";

const QUOTA_MESSAGE = "配额必须是 0 到 8388607 GiB 之间的数字";
const MANAGED = "managed@example.test";

describe("administration screen", () => {
  let scene;
  let page;
  let admin;

  before(async () => {
    scene = await openScene();
    page = scene.page;
    admin = await scene.newUser("admin");
    await signIn(scene, admin);
    await navigate(page, "用户管理");
    await page.getByRole("heading", { name: "用户管理", level: 1 }).waitFor();
  });

  after(async () => {
    await scene?.close();
  });

  const banner = (kind) => page.locator(`.view .banner-${kind} .banner-text`);
  const userRow = (email) =>
    page
      .getByRole("row")
      .filter({ has: page.locator(".name-text", { hasText: email }) });
  const createForm = () =>
    page
      .locator("form")
      .filter({ has: page.getByRole("button", { name: "创建账户" }) });
  const editForm = () =>
    page
      .locator("form")
      .filter({ has: page.getByRole("button", { name: "保存设置" }) });
  const tokenField = () => page.locator(".token-card .token-field");

  test("a quota of -1 is refused by the page before any call", async () => {
    await userRow(admin.email).waitFor();
    const form = createForm();
    await form.getByLabel("邮箱").fill(MANAGED);
    await form.getByLabel("配额（GiB，可选）").fill("-1");
    const mark = scene.calls.mark();
    await form.getByRole("button", { name: "创建账户" }).click();
    await banner("error").filter({ hasText: QUOTA_MESSAGE }).waitFor();
    assert.deepEqual(scene.calls.since(mark), []);
  });

  test("creates a user with 1.5 GiB and shows its set-up token once", async () => {
    const form = createForm();
    await form.getByLabel("配额（GiB，可选）").fill("1.5");
    await form.getByLabel("角色").selectOption("user");
    const mark = scene.calls.mark();
    await form.getByRole("button", { name: "创建账户" }).click();
    await page
      .getByRole("heading", { name: `${MANAGED} 的初始密码设置凭证` })
      .waitFor();
    assert.deepEqual(scene.calls.since(mark)[0], {
      method: "CreateManagedUser",
      args: [MANAGED, "user", 1610612736],
    });
    await banner("notice")
      .filter({
        hasText:
          "账户已创建。设置凭证只在这里显示一次，请立即通过受保护渠道交给用户。",
      })
      .waitFor();
    assert.equal(await form.getByLabel("邮箱").inputValue(), "");
    assert.equal(await form.getByLabel("配额（GiB，可选）").inputValue(), "");
    const row = userRow(MANAGED);
    await row.waitFor();
    assert.match(await row.textContent(), /普通用户 · 正常/);
    assert.match(await row.textContent(), / \/ 1\.5 GiB/);

    const token = await tokenField().inputValue();
    assert.ok(token.length >= 16, token);
    await page.getByRole("button", { name: "复制凭证" }).click();
    await banner("notice")
      .filter({ hasText: "一次性密码设置凭证已复制" })
      .waitFor();
    assert.equal(await scene.host.clipboard(), token);

    // Leaving the screen drops the token; it cannot be shown again.
    await navigate(page, "云盘");
    await navigate(page, "用户管理");
    await userRow(MANAGED).waitFor();
    assert.equal(await page.locator(".token-card").count(), 0);
    assert.equal((await page.content()).includes(token), false);

    // The token is the server's: it sets the user's password once.
    const setup = (password) =>
      fetch(`${scene.server.origin}/api/v1/auth/password-setup`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ token, password }),
      });
    assert.equal((await setup("managed-user-password")).ok, true);
    assert.equal((await setup("another-user-password")).ok, false);
    await scene.server.login(MANAGED, "managed-user-password");
  });

  test("edits a user: no change is refused, disabling asks first", async () => {
    await userRow(MANAGED).getByRole("button", { name: "管理" }).click();
    const form = editForm();
    await page.getByRole("heading", { name: MANAGED, level: 2 }).waitFor();
    assert.equal(await form.getByLabel("配额（GiB）").inputValue(), "1.5");
    const mark = scene.calls.mark();
    await form.getByRole("button", { name: "保存设置" }).click();
    await banner("error").filter({ hasText: "账户设置没有变化" }).waitFor();

    await form.getByLabel("状态").selectOption("disabled");
    scene.dialogs.answer(false);
    await form.getByRole("button", { name: "保存设置" }).click();
    assert.equal(
      scene.dialogs.last().message,
      `停用“${MANAGED}”？该账户的现有会话将全部失效。`,
    );
    assert.deepEqual(scene.calls.since(mark), []);

    scene.dialogs.answer(true);
    await form.getByRole("button", { name: "保存设置" }).click();
    await banner("notice").filter({ hasText: "账户设置已保存" }).waitFor();
    const [update] = scene.calls.since(mark);
    assert.equal(update.method, "UpdateManagedUser");
    assert.deepEqual(update.args.slice(2), ["", "disabled", -1]);
    assert.equal(await editForm().count(), 0);
    const row = userRow(MANAGED);
    await row.filter({ hasText: "普通用户 · 已停用" }).waitFor();
    assert.equal(
      await row.getByRole("button", { name: "重置密码" }).isDisabled(),
      true,
    );
    await assert.rejects(
      scene.server.login(MANAGED, "managed-user-password"),
      /403/,
    );

    // Enabled again, with a new quota (no confirmation for either).
    await row.getByRole("button", { name: "管理" }).click();
    await editForm().getByLabel("状态").selectOption("active");
    await editForm().getByLabel("配额（GiB）").fill("2");
    await editForm().getByRole("button", { name: "保存设置" }).click();
    // The notice of the first save may still show; the refreshed row is what says it is done.
    await row.filter({ hasText: "普通用户 · 正常" }).waitFor();
    assert.deepEqual(
      scene.calls.named("UpdateManagedUser").at(-1).args.slice(2),
      ["", "active", 2147483648],
    );
  });

  test("resets another user's password; one's own cannot be reset here", async () => {
    const own = userRow(admin.email);
    assert.equal(
      await own.getByRole("button", { name: "重置密码" }).isDisabled(),
      true,
    );

    // The token card opens above the list; in the smallest window it comes into sight.
    await page.setViewportSize({ width: 800, height: 600 });
    scene.dialogs.answer(true);
    await userRow(MANAGED).getByRole("button", { name: "重置密码" }).click();
    const title = page.getByRole("heading", {
      name: `${MANAGED} 的密码重置凭证`,
    });
    await title.waitFor();
    assert.ok(await inView(page, title));
    await page.setViewportSize({ width: 1280, height: 720 });
    assert.equal(
      scene.dialogs.last().message,
      `重置“${MANAGED}”的密码？旧密码和现有会话将立即失效。`,
    );
    await banner("notice")
      .filter({
        hasText:
          "密码已重置。凭证只在这里显示一次，请立即通过受保护渠道交给用户。",
      })
      .waitFor();
    assert.match(await userRow(MANAGED).textContent(), /0 个活动会话/);
    assert.ok((await tokenField().inputValue()).length >= 16);
    await assert.rejects(
      scene.server.login(MANAGED, "managed-user-password"),
      /401/,
    );
  });

  test("demoting one's own account signs out at once", async () => {
    await userRow(admin.email).getByRole("button", { name: "管理" }).click();
    await editForm().getByLabel("角色").selectOption("user");
    scene.dialogs.answer(true);
    const mark = scene.calls.mark();
    await editForm().getByRole("button", { name: "保存设置" }).click();
    await page.getByRole("heading", { name: "欢迎回来" }).waitFor();
    assert.equal(
      scene.dialogs.last().message,
      `修改“${admin.email}”的角色？该账户的现有会话将全部失效。`,
    );
    assert.deepEqual(
      scene.calls.since(mark).map((call) => call.method),
      ["UpdateManagedUser", "Logout"],
    );
    assert.deepEqual(scene.calls.since(mark)[0].args.slice(2), [
      "user",
      "",
      -1,
    ]);

    // Signed in again, the account is an ordinary user's.
    await signIn(scene, admin);
    const nav = await page
      .getByRole("navigation", { name: "主导航" })
      .getByRole("button")
      .allTextContents();
    assert.equal(nav.includes("用户管理"), false);
  });

  test("the page raised no uncaught errors", () => {
    assert.deepEqual(scene.errors, []);
  });
});
