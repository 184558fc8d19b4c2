// The account screen: storage, password change and devices, against the reference server.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { PASSWORD, navigate, openScene, signIn } from "../lib/scene.mjs";

const NEW_PASSWORD = "a-new-and-longer-secret";

describe("account screen", () => {
  let scene;
  let page;
  let user;

  before(async () => {
    scene = await openScene();
    page = scene.page;
    user = await scene.newUser();
    await scene.server.tree(user.email, [
      { path: "a.txt", content: "x".repeat(3000) },
    ]);
    await scene.server.login(user.email, user.password, "旧笔记本");
    await signIn(scene, user);
    await navigate(page, "账户");
    await page.getByRole("heading", { name: "账户与设备" }).waitFor();
  });

  after(async () => {
    await scene?.close();
  });

  const banner = (kind) => page.locator(`.view .banner-${kind} .banner-text`);
  const deviceRow = (name) =>
    page
      .getByRole("row")
      .filter({ has: page.locator(".name-text", { hasText: name }) });

  test("shows the storage use and both devices", async () => {
    await page.getByRole("heading", { name: "2.9 KiB / 10.00 GiB" }).waitFor();
    assert.equal(
      await page
        .getByRole("progressbar", { name: "存储空间使用比例" })
        .getAttribute("aria-valuenow"),
      "0",
    );
    await deviceRow("旧笔记本").waitFor();
    assert.equal(await page.locator(".cols-devices .row").count(), 2);
    const own = page
      .locator(".cols-devices .row")
      .filter({ has: page.locator(".tag", { hasText: "本机" }) });
    assert.match(await own.textContent(), /当前使用中的设备/);
    const revokeOwn = own.getByRole("button", { name: "撤销" });
    assert.equal(await revokeOwn.isDisabled(), true);
    assert.equal(
      await revokeOwn.getAttribute("title"),
      "请使用退出登录结束当前设备会话",
    );
    assert.match(
      await deviceRow("旧笔记本").textContent(),
      /linux · 客户端 0\.0\.0-test/,
    );
  });

  test("the password form checks in order before any call, then changes the password", async () => {
    const form = page
      .locator("form")
      .filter({ has: page.getByRole("button", { name: "修改密码" }) });
    const fill = async (current, next, confirm) => {
      await form.getByLabel("当前密码").fill(current);
      await form.getByLabel("新密码", { exact: true }).fill(next);
      await form.getByLabel("确认新密码").fill(confirm);
    };
    const cases = [
      [
        "abc\tdefghijk",
        "abc\tdefghijk",
        "新密码必须为 12 到 128 个字符、最多 512 字节，且不能包含控制字符",
      ],
      [
        "short",
        "other",
        "新密码必须为 12 到 128 个字符、最多 512 字节，且不能包含控制字符",
      ],
      [NEW_PASSWORD, `${NEW_PASSWORD}x`, "两次输入的新密码不一致"],
      [PASSWORD, PASSWORD, "新密码不能与当前密码相同"],
    ];
    const mark = scene.calls.mark();
    for (const [next, confirm, message] of cases) {
      await fill(PASSWORD, next, confirm);
      await form.getByRole("button", { name: "修改密码" }).click();
      await banner("error").filter({ hasText: message }).waitFor();
      assert.equal(await banner("error").textContent(), message);
    }
    assert.deepEqual(scene.calls.since(mark), []);

    await fill(PASSWORD, NEW_PASSWORD, NEW_PASSWORD);
    await form.getByRole("button", { name: "修改密码" }).click();
    await banner("notice")
      .filter({
        hasText:
          "密码已修改，其他设备的会话已撤销；其已有访问令牌最多可能继续有效 15 分钟",
      })
      .waitFor();
    assert.deepEqual(scene.calls.since(mark), [
      { method: "ChangePassword", args: [PASSWORD, NEW_PASSWORD] },
    ]);
    assert.equal(await form.getByLabel("当前密码").inputValue(), "");
    assert.equal(
      await form.getByLabel("新密码", { exact: true }).inputValue(),
      "",
    );
    // The server took it: the new password signs in, the old one does not.
    await scene.server.login(user.email, NEW_PASSWORD);
    await assert.rejects(scene.server.login(user.email, PASSWORD), /401/);
  });

  test("renames a device; an unchanged name after trimming sends nothing", async () => {
    const mark = scene.calls.mark();
    scene.dialogs.answer("  旧笔记本 ");
    await deviceRow("旧笔记本").getByRole("button", { name: "改名" }).click();
    assert.deepEqual(scene.dialogs.last(), {
      type: "prompt",
      message: "设备名称",
      value: "旧笔记本",
    });
    assert.deepEqual(scene.calls.since(mark), []);

    scene.dialogs.answer("工作电脑");
    await deviceRow("旧笔记本").getByRole("button", { name: "改名" }).click();
    await banner("notice").filter({ hasText: "设备名称已更新" }).waitFor();
    await deviceRow("工作电脑").waitFor();
    const [rename] = scene.calls.since(mark);
    assert.equal(rename.method, "RenameDevice");
    assert.deepEqual(rename.args.slice(1), [1, "工作电脑"]);
  });

  test("revokes the other device", async () => {
    scene.dialogs.answer(true);
    await deviceRow("工作电脑").getByRole("button", { name: "撤销" }).click();
    await banner("notice")
      .filter({ hasText: "设备“工作电脑”已撤销" })
      .waitFor();
    assert.equal(
      scene.dialogs.last().message,
      "撤销设备“工作电脑”？该设备的会话和刷新凭证将失效，已签发的短期访问令牌最多可能继续有效 15 分钟。",
    );
    const revoked = deviceRow("工作电脑");
    await revoked.filter({ hasText: "已撤销" }).waitFor();
    assert.equal(
      await revoked.getByRole("button", { name: "改名" }).isDisabled(),
      true,
    );
    assert.equal(
      await revoked.getByRole("button", { name: "撤销" }).isDisabled(),
      true,
    );
  });

  test("the page raised no uncaught errors", () => {
    assert.deepEqual(scene.errors, []);
  });
});
