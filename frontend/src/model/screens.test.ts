import { describe, expect, it } from "vitest";
import {
  FakeBridge,
  FakeDialogs,
  makeNode,
  makeStatus,
  page,
} from "../test/fixtures";
import type { Device, ManagedUser } from "../types";
import { AccountModel } from "./account";
import { AdminModel, OWN_RESET_MESSAGE } from "./admin";
import { AppModel } from "./app";
import { CollectionsModel } from "./collections";
import { PickerModel } from "./picker";
import { ShareDialogModel } from "./share";

const root = makeNode("root", "directory", "");
const docs = makeNode("docs", "directory", "文档", { parent_id: "root" });
const inner = makeNode("inner", "directory", "内层", { parent_id: "docs" });
const photos = makeNode("photos", "directory", "照片", { parent_id: "root" });
const report = makeNode("report", "file", "报告.pdf", {
  parent_id: "docs",
  lock_version: 9,
});

function appWith(bridge: FakeBridge) {
  const app = new AppModel(bridge.api(), new FakeDialogs(), "Linux Desktop");
  app.set({ status: makeStatus(), root, current: docs, trail: [root] });
  return app;
}

describe("share dialog", () => {
  function dialog(bridge = new FakeBridge()) {
    const copied: string[] = [];
    const app = appWith(bridge);
    const model = new ShareDialogModel(
      app,
      bridge.api(),
      report,
      async (text) => {
        copied.push(text);
      },
    );
    return { bridge, app, model, copied };
  }

  it.each([
    [{ days: "0" }],
    [{ days: "366" }],
    [{ days: "1.5" }],
    [{ days: "", daysBad: true }],
    [{ password: "abc" }],
    [{ password: "abcdefg" }],
    [{ password: "ab-d" }],
    [{ limit: "0" }],
    [{ limit: "", limitBad: true }],
  ])("cannot be submitted with %o", async (patch) => {
    const { bridge, model } = dialog();
    model.store.set(patch);
    expect(model.canSubmit()).toBe(false);
    await model.submit();
    expect(bridge.calls).toEqual([]);
  });

  it("creates a share in seconds with an empty limit sent as 0, then copies its link", async () => {
    const bridge = new FakeBridge().answer("CreateShare", {
      url: "https://x/share/tok",
    });
    const { app, model, copied } = dialog(bridge);
    model.store.set({ days: "30", password: "aB3d" });
    await model.submit();
    expect(bridge.callsOf("CreateShare")).toEqual([
      ["report", 30 * 86400, "aB3d", 0],
    ]);
    expect(app.state.notice).toBe("分享链接已创建，请立即复制并妥善保存");
    await model.copyLink();
    expect(copied).toEqual(["https://x/share/tok"]);
    expect(model.state.copied).toBe(true);
  });

  it("marks a local failure as uncertain, a server refusal not", async () => {
    const bridge = new FakeBridge().fail(
      "CreateShare",
      "操作失败，请重试；本地参考码：abc",
    );
    const { model } = dialog(bridge);
    await model.submit();
    expect(model.state).toMatchObject({
      uncertain: true,
      busy: false,
      error: "Error: 操作失败，请重试；本地参考码：abc",
      created: null,
    });
    bridge.fail("CreateShare", "NOT_FOUND（Trace ID: t，Request ID: r）");
    await model.submit();
    expect(model.state.uncertain).toBe(false);
  });

  it("reports a failed copy", async () => {
    const bridge = new FakeBridge().answer("CreateShare", { url: "u" });
    const app = appWith(bridge);
    const model = new ShareDialogModel(app, bridge.api(), report, () =>
      Promise.reject(new Error("no clipboard")),
    );
    await model.submit();
    await model.copyLink();
    expect(model.state.error).toBe("复制失败：Error: no clipboard");
    expect(model.state.copied).toBe(false);
  });
});

describe("destination picker", () => {
  it("lists directories only and never enters the source directory", async () => {
    const bridge = new FakeBridge().answer("ListNodes", (id: unknown) =>
      id === "root"
        ? page([docs, photos, makeNode("f", "file", "f.txt")])
        : page([inner]),
    );
    const app = appWith(bridge);
    const picker = new PickerModel(app, bridge.api(), docs);
    await picker.openRoot();
    expect(picker.state.entries.map((e) => [e.node.id, e.disabled])).toEqual([
      ["docs", true],
      ["photos", false],
    ]);
    expect(picker.problem()).toBe("文件已经位于该目录");
    await picker.enter(picker.state.entries[0]!);
    expect(picker.state.folder).toEqual(root);
    expect(bridge.callsOf("ListNodes")).toEqual([["root", ""]]);
    await picker.enter(picker.state.entries[1]!);
    expect(picker.state).toMatchObject({ folder: photos, trail: [root] });
    expect(picker.problem()).toBeNull();
    expect(picker.targetName()).toBe("照片");
  });

  it("moves a file into the chosen folder", async () => {
    const bridge = new FakeBridge().answer("ListNodes", page([docs, photos]));
    const app = appWith(bridge);
    app.openTransfer("move", report);
    const picker = new PickerModel(app, bridge.api(), report);
    await picker.openRoot();
    expect(picker.problem()).toBeNull();
    expect(picker.targetName()).toBe("根目录");
    await picker.confirm();
    expect(bridge.callsOf("MoveNode")).toEqual([["report", 9, "root"]]);
    expect(app.state.notice).toBe("“报告.pdf”已移动到“根目录”");
  });

  it("appends the next page of folders", async () => {
    const bridge = new FakeBridge().answer(
      "ListNodes",
      (_id: unknown, cursor: unknown) =>
        cursor === "" ? page([docs], "c1") : page([photos]),
    );
    const picker = new PickerModel(appWith(bridge), bridge.api(), report);
    await picker.openRoot();
    await picker.more();
    expect(picker.state.entries.map((e) => e.node.id)).toEqual([
      "docs",
      "photos",
    ]);
    expect(picker.state.cursor).toBe("");
  });
});

describe("collections", () => {
  it("loads the tab shown and takes an unfavourited row out", async () => {
    const bridge = new FakeBridge()
      .answer(
        "Recent",
        page([{ node: report, accessed_at: "2025-01-01T00:00:00Z" }]),
      )
      .answer("Favorites", page([{ node: report }, { node: docs }]));
    const model = new CollectionsModel(bridge.api());
    await model.load();
    await model.showTab("favorites");
    await model.setFavorite(report, false);
    expect(bridge.names()).toEqual(["Recent", "Favorites", "SetFavorite"]);
    expect(bridge.callsOf("SetFavorite")).toEqual([["report", false]]);
    expect(model.state.entries.map((e) => e.node.id)).toEqual(["docs"]);
    expect(model.state.notice).toBe("已取消收藏“报告.pdf”");
  });

  it("shows its own failure", async () => {
    const bridge = new FakeBridge().fail("Recent", "UNAVAILABLE");
    const model = new CollectionsModel(bridge.api());
    await model.load();
    expect(model.state).toMatchObject({
      error: "Error: UNAVAILABLE",
      loading: false,
    });
  });
});

describe("account screen", () => {
  const device = (patch: Partial<Device>): Device => ({
    id: "d1",
    name: "Laptop",
    lock_version: 2,
    active_session_count: 1,
    current: false,
    revoked_at: null,
    ...patch,
  });

  function account(dialogs = new FakeDialogs()) {
    const bridge = new FakeBridge()
      .answer("StorageUsage", {
        quota_bytes: 100,
        used_bytes: 50,
        reserved_bytes: 0,
        available_bytes: 50,
        version_bytes: 0,
      })
      .answer("Devices", page([device({})]));
    return { bridge, dialogs, model: new AccountModel(bridge.api(), dialogs) };
  }

  it("refuses a twelve-character password holding a tab before any call", async () => {
    const { bridge, model } = account();
    model.store.set({
      currentPassword: "old",
      newPassword: "abcdefghij\tk",
      confirmPassword: "abcdefghij\tk",
    });
    await model.changePassword();
    expect(model.state.error).toBe(
      "新密码必须为 12 到 128 个字符、最多 512 字节，且不能包含控制字符",
    );
    expect(bridge.calls).toEqual([]);
  });

  it("changes the password and clears the fields", async () => {
    const { bridge, model } = account();
    const next = "a much better password";
    model.store.set({
      currentPassword: "old",
      newPassword: next,
      confirmPassword: next,
    });
    await model.changePassword();
    expect(bridge.callsOf("ChangePassword")).toEqual([["old", next]]);
    expect(model.state).toMatchObject({
      currentPassword: "",
      newPassword: "",
      acting: null,
    });
    expect(model.state.notice).toBe(
      "密码已修改，其他设备的会话已撤销；其已有访问令牌最多可能继续有效 15 分钟",
    );
  });

  it("renames only with a different name and reloads", async () => {
    const { bridge, dialogs, model } = account();
    dialogs.promptAnswer = " Laptop ";
    await model.renameDevice(device({}));
    expect(bridge.calls).toEqual([]);
    dialogs.promptAnswer = "Office";
    await model.renameDevice(device({}));
    expect(bridge.callsOf("RenameDevice")).toEqual([["d1", 2, "Office"]]);
    expect(bridge.names().slice(1)).toEqual(["StorageUsage", "Devices"]);
    expect(model.state.notice).toBe("设备名称已更新");
  });

  it("never revokes the current device and asks before revoking another", async () => {
    const { bridge, dialogs, model } = account();
    await model.revokeDevice(device({ current: true }));
    expect(dialogs.asked).toEqual([]);
    await model.revokeDevice(device({ name: "Old PC" }));
    expect(dialogs.asked).toEqual([
      "撤销设备“Old PC”？该设备的会话和刷新凭证将失效，已签发的短期访问令牌最多可能继续有效 15 分钟。",
    ]);
    expect(bridge.callsOf("RevokeDevice")).toEqual([["d1"]]);
    expect(model.state.notice).toBe("设备“Old PC”已撤销");
  });
});

describe("administration screen", () => {
  const own: ManagedUser = {
    id: "me",
    email: "root@example.com",
    role: "admin",
    status: "active",
    quota_bytes: 1024 ** 3,
    used_bytes: 0,
    reserved_bytes: 0,
    active_session_count: 2,
    lock_version: 3,
  };
  const other: ManagedUser = {
    ...own,
    id: "u2",
    email: "ada@example.com",
    role: "user",
  };

  function admin(bridge = new FakeBridge()) {
    const dialogs = new FakeDialogs();
    let lost = 0;
    const model = new AdminModel(
      bridge.api(),
      dialogs,
      () => "me",
      () => {
        lost += 1;
      },
      async () => {},
    );
    model.store.set({ users: [own, other] });
    return { bridge, dialogs, model, lost: () => lost };
  }

  it.each([
    ["1.5", 1610612736],
    ["", -1],
    ["0", 0],
  ])("creates with the quota %j as %d bytes", async (text, bytes) => {
    const bridge = new FakeBridge()
      .answer("CreateManagedUser", {
        id: "n",
        password_setup_token: "tok",
        password_setup_expires_at: "2025-01-02T00:00:00Z",
      })
      .answer("AdminUsers", page([own]));
    const { model } = admin(bridge);
    model.store.set({
      createEmail: "new@example.com",
      createRole: "admin",
      createQuota: text,
    });
    await model.create();
    expect(bridge.callsOf("CreateManagedUser")).toEqual([
      ["new@example.com", "admin", bytes],
    ]);
    expect(bridge.callsOf("AdminUsers")).toEqual([[""]]);
    expect(model.state).toMatchObject({
      createEmail: "",
      createQuota: "",
      createRole: "user",
      busy: false,
      token: { title: "new@example.com 的初始密码设置凭证", token: "tok" },
    });
  });

  it.each([["-1"], ["8388608"]])(
    "refuses the quota %j without a call",
    async (text) => {
      const { bridge, model } = admin();
      model.store.set({ createEmail: "n@example.com", createQuota: text });
      await model.create();
      expect(model.state.error).toBe("配额必须是 0 到 8388607 GiB 之间的数字");
      expect(bridge.calls).toEqual([]);
    },
  );

  it("signs out after demoting the own account", async () => {
    const bridge = new FakeBridge().answer("UpdateManagedUser", {
      ...own,
      role: "user",
    });
    const { dialogs, model, lost } = admin(bridge);
    model.openEdit(own);
    model.updateEdit({ role: "user" });
    await model.save();
    expect(dialogs.asked).toEqual([
      "修改“root@example.com”的角色？该账户的现有会话将全部失效。",
    ]);
    expect(bridge.callsOf("UpdateManagedUser")).toEqual([
      ["me", 3, "user", "", -1],
    ]);
    expect(lost()).toBe(1);
    expect(model.state.edit).toBeNull();
  });

  it("sends nothing when the edit changes nothing or is declined", async () => {
    const { bridge, dialogs, model, lost } = admin();
    model.openEdit(other);
    await model.save();
    expect(model.state.error).toBe("账户设置没有变化");
    model.updateEdit({ status: "disabled" });
    dialogs.confirmAnswer = false;
    await model.save();
    expect(bridge.calls).toEqual([]);
    expect(lost()).toBe(0);
  });

  it("refuses to reset the own password and resets another's", async () => {
    const bridge = new FakeBridge().answer("ResetManagedUserPassword", {
      user_id: "u2",
      password_setup_token: "t2",
      password_setup_expires_at: "",
    });
    const { model } = admin(bridge);
    await model.resetPassword(own);
    expect(model.state.error).toBe(OWN_RESET_MESSAGE);
    expect(bridge.calls).toEqual([]);
    await model.resetPassword(other);
    expect(bridge.callsOf("ResetManagedUserPassword")).toEqual([["u2"]]);
    expect(
      model.state.users.find((u) => u.id === "u2")?.active_session_count,
    ).toBe(0);
    expect(model.state.token?.title).toBe("ada@example.com 的密码重置凭证");
  });
});

describe("sign-out after losing administrator access", () => {
  it("waits for the sign-out call either way before showing the sign-in card", async () => {
    const bridge = new FakeBridge().fail("Logout", "offline");
    const app = appWith(bridge);
    app.signOutAfterLosingAdmin();
    expect(app.state.status).not.toBeNull();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(bridge.names()).toEqual(["Logout"]);
    expect(app.state).toMatchObject({
      status: null,
      root: null,
      current: null,
    });
  });
});
