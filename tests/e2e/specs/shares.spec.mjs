// The share dialog and the shares view, against the reference server's real share links.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { navigate, openScene, row, signIn } from "../lib/scene.mjs";

describe("share screens", () => {
  let scene;
  let page;
  let ids;
  let link;

  before(async () => {
    scene = await openScene();
    page = scene.page;
    const user = await scene.newUser();
    ids = await scene.server.tree(user.email, [
      { path: "资料.txt", content: "分享的内容" },
      { path: "目录", kind: "directory" },
      { path: "目录/x.txt", content: "x" },
    ]);
    await signIn(scene, user);
  });

  after(async () => {
    await scene?.close();
  });

  const openLink = (password) =>
    fetch(link, {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: new URLSearchParams({ password }).toString(),
    });
  const shareRow = (name) =>
    page
      .getByRole("row")
      .filter({ has: page.locator(".name-text", { hasText: name }) });

  test("the dialog's live checks hold the button back until every field is valid", async () => {
    await row(page, "资料.txt").getByRole("button", { name: "分享" }).click();
    const dialog = page.getByRole("dialog", { name: "分享“资料.txt”" });
    const create = dialog.getByRole("button", { name: "创建分享" });
    const days = dialog.getByLabel("有效天数");
    const password = dialog.getByLabel("访问密码（可选）");
    const limit = dialog.getByLabel("最多下载次数（可选）");
    assert.equal(await days.inputValue(), "7");
    assert.equal(await create.isDisabled(), false);

    const cases = [
      [days, "366", "请输入 1 到 365 天"],
      [days, "1.5", "请输入 1 到 365 天"],
      [password, "a-bc", null],
      [password, "abc", null],
      [limit, "0", "请输入 1 到 1000000 的整数，或留空"],
    ];
    for (const [field, value, note] of cases) {
      await field.fill(value);
      assert.equal(await create.isDisabled(), true, `${value} accepted`);
      assert.equal(await field.getAttribute("aria-invalid"), "true");
      if (note) await dialog.getByText(note).waitFor();
      await field.fill(field === days ? "7" : "");
      assert.equal(await create.isDisabled(), false);
    }
    // At most six characters can be typed.
    await password.fill("abcdefg");
    assert.equal(await password.inputValue(), "abcdef");
  });

  test("creates a share, shows its link once and copies it", async () => {
    const dialog = page.getByRole("dialog", { name: "分享“资料.txt”" });
    await dialog.getByLabel("有效天数").fill("3");
    await dialog.getByLabel("访问密码（可选）").fill("Ab12");
    await dialog.getByLabel("最多下载次数（可选）").fill("5");
    const mark = scene.calls.mark();
    await dialog.getByRole("button", { name: "创建分享" }).click();
    await dialog.getByRole("heading", { name: "分享链接已创建" }).waitFor();
    assert.deepEqual(scene.calls.since(mark), [
      { method: "CreateShare", args: [ids["资料.txt"], 3 * 86400, "Ab12", 5] },
    ]);
    await page.getByText("分享链接已创建，请立即复制并妥善保存").waitFor();
    link = await dialog.getByLabel("分享链接").inputValue();
    assert.match(
      link,
      new RegExp(`^${scene.server.origin}/share/[A-Za-z0-9_-]{32}$`),
    );

    await dialog.getByRole("button", { name: "复制链接" }).click();
    await dialog.getByRole("button", { name: "已复制" }).waitFor();
    assert.equal(await scene.host.clipboard(), link);
    // The link is the server's real share page; its password compares without case.
    assert.equal((await openLink("ab12")).status, 200);

    await dialog.getByRole("button", { name: "关闭" }).click();
    assert.equal(await dialog.count(), 0);
  });

  test("a share without password or limit sends empty text and 0", async () => {
    await row(page, "目录").getByRole("button", { name: "分享" }).click();
    const dialog = page.getByRole("dialog", { name: "分享“目录”" });
    const mark = scene.calls.mark();
    await dialog.getByRole("button", { name: "创建分享" }).click();
    await dialog.getByRole("heading", { name: "分享链接已创建" }).waitFor();
    assert.deepEqual(scene.calls.since(mark), [
      { method: "CreateShare", args: [ids["目录"], 7 * 86400, "", 0] },
    ]);
    await dialog.getByRole("button", { name: "关闭" }).click();
  });

  test("the shares view lists both; revoking one ends its link", async () => {
    await navigate(page, "分享");
    await page.getByRole("heading", { name: "分享管理" }).waitFor();
    await shareRow("资料.txt").waitFor();
    const file = shareRow("资料.txt");
    const dir = shareRow("目录");
    assert.match(await file.textContent(), /文件只读分享 · 有密码/);
    assert.match(await file.textContent(), /使用中/);
    assert.match(await file.textContent(), /已下载 0 \/ 5 次/);
    assert.match(await dir.textContent(), /目录只读分享 · 无密码/);
    assert.match(await dir.textContent(), /已下载 0 次 · 不限次数/);

    scene.dialogs.answer(true);
    await file.getByRole("button", { name: "撤销" }).click();
    await page.getByText("“资料.txt”的分享已撤销").waitFor();
    assert.equal(
      scene.dialogs.last().message,
      "撤销“资料.txt”的分享？持有链接的人将无法继续访问。",
    );
    await file.filter({ hasText: "已撤销" }).waitFor();
    assert.equal(
      await file.getByRole("button", { name: "撤销" }).isDisabled(),
      true,
    );
    assert.equal(
      await dir.getByRole("button", { name: "撤销" }).isDisabled(),
      false,
    );
    assert.equal((await openLink("ab12")).status, 404);
  });

  test("the page raised no uncaught errors", () => {
    assert.deepEqual(scene.errors, []);
  });
});
