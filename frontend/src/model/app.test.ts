import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  FakeBridge,
  FakeDialogs,
  makeNode,
  makeStatus,
  page,
} from "../test/fixtures";
import { AppModel, POLL_INTERVAL_MS, dropPaths, type AppState } from "./app";

const root = makeNode("root", "directory", "");
const docs = makeNode("docs", "directory", "文档", {
  parent_id: "root",
  lock_version: 3,
});
const a = makeNode("a", "file", "a.txt", {
  parent_id: "root",
  lock_version: 5,
  current_version_id: "v2",
});
const b = makeNode("b", "file", "b.txt", {
  parent_id: "root",
  lock_version: 6,
});

function setup(patch: Partial<AppState> = {}) {
  const bridge = new FakeBridge()
    .answer("Status", makeStatus())
    .answer("Root", root)
    .answer("ListNodes", page([docs, a, b]));
  const dialogs = new FakeDialogs();
  const app = new AppModel(bridge.api(), dialogs, "Linux Desktop");
  app.set({
    status: makeStatus(),
    root,
    current: root,
    trail: [],
    nodes: [docs, a, b],
    ...patch,
  });
  return { bridge, dialogs, app };
}

describe("start and session", () => {
  afterEach(() => vi.useRealTimers());

  it("opens a restored session on the listed root with the stored server", async () => {
    const bridge = new FakeBridge()
      .answer("Status", makeStatus({ server: "https://cloud.example" }))
      .answer("Root", root)
      .answer("ListNodes", page([docs], "next-1"));
    const app = new AppModel(bridge.api(), new FakeDialogs(), "Linux Desktop");
    await app.start();
    app.dispose();
    expect(bridge.calls).toEqual([
      { name: "Status", args: [] },
      { name: "Root", args: [] },
      { name: "ListNodes", args: ["root", ""] },
    ]);
    expect(app.state).toMatchObject({
      server: "https://cloud.example",
      view: "files",
      current: root,
      nodes: [docs],
      cursor: "next-1",
      busy: false,
    });
  });

  it("shows the outside-the-program message on the sign-in card", async () => {
    const app = new AppModel(
      (await import("../bridge")).createApi(() => undefined),
      new FakeDialogs(),
      "Linux Desktop",
    );
    await app.start();
    expect(app.state.status).toBeNull();
    expect(app.state.error).toBe("Error: 请在 Tarnwell 桌面应用中打开此界面");
  });

  it("refuses a mismatched registration without calling the backend", async () => {
    const { bridge, app } = setup({
      status: null,
      registerPassword: "x".repeat(12),
      registerConfirm: "y",
    });
    await app.register();
    expect(app.state.error).toBe("两次输入的密码不一致");
    expect(bridge.calls).toEqual([]);
  });

  it("refuses a mismatched password set-up without calling the backend", async () => {
    const { bridge, app } = setup({
      status: null,
      setupPassword: "a",
      setupConfirm: "b",
    });
    await app.completeSetup();
    expect(app.state.error).toBe("两次输入的新密码不一致");
    expect(bridge.calls).toEqual([]);
  });

  it("signs in, clears the password, lists the root and polls every 10 seconds until sign-out", async () => {
    vi.useFakeTimers();
    const { bridge, app } = setup({
      status: null,
      server: "https://cloud.example",
      email: "ada@example.com",
      password: "secret",
    });
    bridge.answer("Login", makeStatus());
    await app.login();
    expect(bridge.callsOf("Login")).toEqual([
      ["https://cloud.example", "ada@example.com", "secret", "Linux Desktop"],
    ]);
    expect(app.state.password).toBe("");
    expect(app.state.current).toEqual(root);

    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS - 1);
    expect(bridge.callsOf("Status")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf("Status")).toHaveLength(1);

    bridge.fail("Status", "offline");
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(app.state.status?.logged_in).toBe(true);
    expect(app.state.error).toBe("");

    await app.logout();
    expect(app.state).toMatchObject({
      status: null,
      root: null,
      current: null,
      nodes: [],
    });
    const polls = bridge.callsOf("Status").length;
    await vi.advanceTimersByTimeAsync(3 * POLL_INTERVAL_MS);
    expect(bridge.callsOf("Status")).toHaveLength(polls);
  });

  it("stops polling when a status says the session is gone", async () => {
    vi.useFakeTimers();
    const { bridge, app } = setup({ status: null });
    app.setStatus(makeStatus());
    bridge.answer("Status", makeStatus({ logged_in: false }));
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(app.state.status?.logged_in).toBe(false);
    await vi.advanceTimersByTimeAsync(5 * POLL_INTERVAL_MS);
    expect(bridge.callsOf("Status")).toHaveLength(1);
  });

  it("shows a transfer's progress in the sidebar", () => {
    const { app } = setup();
    app.onProgress(["t1", "a.txt", 0, 0]);
    expect(app.state.progress).toBe("a.txt: 100%");
    app.onProgress(["t1", "a.txt", 512, 1024]);
    expect(app.state.progress).toBe("a.txt: 50%");
  });
});

describe("guarded actions", () => {
  it("keeps lists as they were and shows the failure", async () => {
    const { bridge, app } = setup();
    bridge.fail("Trash", "SERVER_DOWN");
    app.set({ trash: [{ id: "t", kind: "file", name: "x" }] });
    await app.selectView("trash");
    expect(app.state.error).toBe("Error: SERVER_DOWN");
    expect(app.state.trash).toHaveLength(1);
    expect(app.state.busy).toBe(false);
  });

  it("stays busy until the last of two overlapping actions ends", async () => {
    const { app } = setup();
    let release: () => void = () => {};
    const slow = app.guard(() => new Promise<void>((r) => (release = r)));
    await app.guard(async () => {});
    expect(app.state.busy).toBe(true);
    release();
    await slow;
    expect(app.state.busy).toBe(false);
  });
});

describe("browser", () => {
  it("trashes the selected rows in list order with their lock versions", async () => {
    const { bridge, dialogs, app } = setup({ selected: ["b", "a"] });
    await app.batchTrash();
    expect(dialogs.asked).toEqual(["将所选 2 项移入回收站？"]);
    expect(bridge.callsOf("BatchTrash")).toEqual([
      [
        [
          { id: "a", lock_version: 5 },
          { id: "b", lock_version: 6 },
        ],
      ],
    ]);
    expect(app.state.selected).toEqual([]);
    expect(app.state.notice).toBe("");
  });

  it("sends nothing when the batch trash is declined", async () => {
    const { bridge, dialogs, app } = setup({ selected: ["a"] });
    dialogs.confirmAnswer = false;
    await app.batchTrash();
    expect(bridge.calls).toEqual([]);
  });

  it.each([
    ["unchanged", "a.txt", []],
    ["cancelled", null, []],
    ["empty", "", []],
    ["changed", "c.txt", [["a", 5, "c.txt"]]],
    ["blank", "   ", [["a", 5, "   "]]],
  ])("a %s rename answer", async (_case, answer, sent) => {
    const { bridge, dialogs, app } = setup();
    dialogs.promptAnswer = answer;
    await app.rename(a);
    expect(bridge.callsOf("RenameNode")).toEqual(sent);
    if (sent.length > 0) expect(app.state.notice).toBe("操作已完成");
  });

  it.each([
    ["rename", (app: AppModel) => app.rename(a), "RenameNode", ["a", 5, "  "]],
    [
      "new folder",
      (app: AppModel) => app.newFolder(),
      "CreateDirectory",
      ["root", "  "],
    ],
  ])(
    "sends a %s answer of only blanks and shows the backend's refusal",
    async (_case, act, method, args) => {
      const { bridge, dialogs, app } = setup();
      bridge.fail(method, "名称不能为空");
      dialogs.promptAnswer = "  ";
      await act(app);
      expect(bridge.callsOf(method)).toEqual([args]);
      expect(app.state.error).toBe("Error: 名称不能为空");
      expect(app.state.notice).toBe("");
    },
  );

  it("opens a directory with the trail extended and breadcrumbs back", async () => {
    const { bridge, app } = setup();
    await app.openEntry(docs);
    expect(app.state).toMatchObject({
      current: docs,
      trail: [root],
      view: "files",
    });
    await app.openCrumb(root, []);
    expect(app.state).toMatchObject({ current: root, trail: [] });
    expect(bridge.callsOf("ListNodes")).toEqual([
      ["docs", ""],
      ["root", ""],
    ]);
  });

  it("uploads dropped files to the last opened directory", async () => {
    const { bridge, app } = setup({
      current: docs,
      trail: [root],
      view: "shares",
    });
    await app.filesDropped({ paths: ["/tmp/1", "/tmp/2", "/tmp/3"] });
    expect(bridge.callsOf("UploadPaths")).toEqual([
      ["docs", ["/tmp/1", "/tmp/2", "/tmp/3"]],
    ]);
    expect(app.state.notice).toBe("3 个文件已加入传输队列");
    expect(app.state.view).toBe("files");
  });

  it("ignores a drop with no paths or before any directory is open", async () => {
    const { bridge, app } = setup();
    await app.filesDropped({ paths: [] });
    app.set({ current: null });
    await app.filesDropped({ paths: ["/tmp/1"] });
    expect(bridge.calls).toEqual([]);
  });

  it("reruns the search after a move from search results and stays there", async () => {
    const { bridge, app } = setup({
      view: "search",
      searchText: "a",
      cursor: "c2",
    });
    bridge.answer("Search", page([a]));
    app.openTransfer("move", a);
    const ok = await app.completeTransfer(docs, "文档");
    expect(ok).toBe(true);
    expect(bridge.callsOf("MoveNode")).toEqual([["a", 5, "docs"]]);
    expect(bridge.callsOf("Search")).toEqual([["a", ""]]);
    expect(app.state).toMatchObject({
      view: "search",
      transfer: null,
      cursor: "",
      notice: "“a.txt”已移动到“文档”",
    });
  });

  it("keeps the picker open when a copy fails", async () => {
    const { bridge, app } = setup();
    bridge.fail("CopyNode", "QUOTA_EXCEEDED");
    app.openTransfer("copy", a);
    expect(await app.completeTransfer(docs, "文档")).toBe(false);
    expect(app.state.transfer).not.toBeNull();
    expect(app.state.error).toBe("Error: QUOTA_EXCEEDED");
  });

  it("keeps the search button from searching blank text", async () => {
    const { bridge, app } = setup({ searchText: "   " });
    await app.search();
    expect(bridge.calls).toEqual([]);
  });

  it("restores a version against the current version seen when the panel opened", async () => {
    const { bridge, app } = setup();
    bridge.answer(
      "Versions",
      page([{ id: "v1", version_number: 1, size_bytes: 1, current: false }]),
    );
    await app.openVersions(a);
    const v1 = app.state.versions[0]!;
    await app.downloadVersion(v1);
    await app.restoreVersion(v1);
    expect(bridge.callsOf("DownloadVersion")).toEqual([["a", "v1", 1]]);
    expect(bridge.callsOf("RestoreVersion")).toEqual([["a", "v1", "v2"]]);
    expect(app.state.versionNode).toBeNull();
  });

  it("downloads the current version as the file itself", async () => {
    const { bridge, app } = setup();
    bridge.answer(
      "Versions",
      page([{ id: "v2", version_number: 2, size_bytes: 1, current: true }]),
    );
    await app.openVersions(a);
    await app.downloadVersion(app.state.versions[0]!);
    expect(bridge.callsOf("DownloadNode")).toEqual([["a"]]);
    expect(bridge.callsOf("DownloadVersion")).toEqual([]);
  });
});

describe("late directory listings", () => {
  const rootRows = [docs, a];
  const docsRows = [b];

  /** ListNodes answers held back per directory until the test releases them. */
  function heldListings(bridge: FakeBridge) {
    const held = new Map<string, (value: unknown) => void>();
    bridge.answer(
      "ListNodes",
      (id: unknown) =>
        new Promise((resolve) => held.set(`${id as string}`, resolve)),
    );
    return {
      release(id: string, value: unknown) {
        const resolve = held.get(id);
        if (!resolve) throw new Error(`no listing of ${id} is waiting`);
        held.delete(id);
        resolve(value);
      },
      waiting: () => [...held.keys()],
    };
  }

  // "文档" is still loading when the user clicks "云盘", which lists the root again.
  it.each([
    ["the root's answer first", ["root", "docs"]],
    ["the late answer first", ["docs", "root"]],
  ])(
    "with %s, rows, trail and cursor stay the root's",
    async (_case, order) => {
      const { bridge, app } = setup({ selected: ["a"], cursor: "old" });
      const listings = heldListings(bridge);
      const opening = app.openEntry(docs);
      const back = app.selectView("files");
      await vi.waitFor(() =>
        expect(listings.waiting().sort()).toEqual(["docs", "root"]),
      );
      const answers: Record<string, unknown> = {
        root: page(rootRows, "root-next"),
        docs: page(docsRows, "docs-next"),
      };
      for (const id of order) {
        listings.release(id, answers[id]);
        await Promise.resolve();
      }
      await Promise.all([opening, back]);
      expect(app.state).toMatchObject({
        view: "files",
        current: root,
        trail: [],
        nodes: rootRows,
        selected: [],
        cursor: "root-next",
        busy: false,
      });
      // What the buttons do next acts on the directory shown.
      bridge.answer("ListNodes", page([], ""));
      await app.loadMore();
      await app.upload();
      expect(bridge.callsOf("ListNodes").slice(2, 3)).toEqual([
        ["root", "root-next"],
      ]);
      expect(bridge.callsOf("PickAndUpload")).toEqual([["root"]]);
    },
  );

  it("drops a next page that arrives after another directory was opened", async () => {
    const { bridge, app } = setup({ cursor: "root-next" });
    const listings = heldListings(bridge);
    const more = app.loadMore();
    const opening = app.openEntry(docs);
    await vi.waitFor(() => expect(listings.waiting()).toHaveLength(2));
    listings.release("docs", page(docsRows, ""));
    await opening;
    listings.release("root", page([b], ""));
    await more;
    expect(app.state).toMatchObject({
      current: docs,
      trail: [root],
      nodes: docsRows,
      cursor: "",
    });
  });
});

describe("version panel", () => {
  const preview = {
    local_root: "/home/ada/Sync",
    remote_root_id: "docs",
    remote_root_name: "文档",
    local_files: 0,
    local_dirs: 0,
    local_bytes: 0,
    remote_files: 0,
    remote_dirs: 0,
    replacing: false,
  };

  it.each([
    ["查看同步设置", (app: AppModel) => app.showView("sync")],
    ["前往云盘选择", (app: AppModel) => app.showView("files")],
    ["回收站", (app: AppModel) => app.selectView("trash")],
    ["a scope set up", (app: AppModel) => app.setUpScope(docs)],
  ])("closes on %s", async (_case, navigate) => {
    const { bridge, app } = setup();
    bridge
      .answer("Versions", page([{ id: "v2", version_number: 2 }], "more"))
      .answer("Trash", page([]))
      .answer("PrepareSyncScope", preview)
      .answer("ApplySyncScope", makeStatus({ sync_configured: true }));
    await app.openVersions(a);
    expect(app.state.versionNode).toEqual(a);
    await navigate(app);
    expect(app.state).toMatchObject({
      versionNode: null,
      versionBase: "",
      versions: [],
      versionsCursor: "",
    });
  });
});

describe("dropped paths", () => {
  it.each([
    [{ paths: ["/a", "/b"] }, ["/a", "/b"]],
    [[{ paths: ["/a"] }], ["/a"]],
    [
      ["/a", "/b"],
      ["/a", "/b"],
    ],
    [{ paths: ["", 3, "/c"] }, ["/c"]],
    [{}, []],
    [null, []],
  ])("%j gives %j", (payload, paths) => {
    expect(dropPaths(payload)).toEqual(paths);
  });
});

describe("trash and conflicts", () => {
  it("reports a pending purge as waiting for its date", async () => {
    const { bridge, dialogs, app } = setup({ view: "trash" });
    bridge
      .answer("PurgeNode", { id: "0123456789abcdef", status: "pending" })
      .answer("Trash", page([]));
    await app.purge({
      id: "t1",
      kind: "file",
      name: "旧.txt",
      purge_after: "",
    });
    expect(dialogs.asked).toEqual([
      "永久清理“旧.txt”？登记后将无法恢复，并在 — 到期执行。",
    ]);
    expect(app.state.notice).toBe(
      "“旧.txt”已登记永久清理（等待到期，操作 01234567）",
    );
  });

  it("stays on the screen chosen while a refresh of the file list was loading", async () => {
    const { bridge, app } = setup();
    let release: (value: unknown) => void = () => undefined;
    bridge
      .answer("ListNodes", () => new Promise((resolve) => (release = resolve)))
      .answer("Trash", page([]));
    const refresh = app.plainAction(() => Promise.resolve());
    await vi.waitFor(() => expect(bridge.names()).toContain("ListNodes"));
    await app.selectView("trash");
    release(page([a]));
    await refresh;
    expect(app.state.view).toBe("trash");
    expect(app.state.nodes).toEqual([docs, a, b]);
    // Back on the files screen, the directory is listed afresh.
    bridge.answer("ListNodes", page([a]));
    await app.selectView("files");
    expect(app.state.view).toBe("files");
    expect(app.state.nodes).toEqual([a]);
  });

  it("refreshes the trash after a restore", async () => {
    const { bridge, app } = setup({ view: "trash" });
    bridge.answer("Trash", page([]));
    await app.restoreTrashed({ id: "t1", kind: "file", name: "x" });
    expect(bridge.names()).toEqual(["RestoreNode", "Trash"]);
    expect(app.state.view).toBe("trash");
  });

  it("resolves conflicts against the server version, asking only before using the incoming one", async () => {
    const { bridge, dialogs, app } = setup({ view: "conflicts" });
    bridge.answer("Conflicts", page([]));
    const conflict = { id: "c1", server_version_id: "sv" };
    await app.resolveConflict(conflict, "keep_both");
    await app.resolveConflict(conflict, "use_incoming");
    expect(dialogs.asked).toEqual(["将传入内容恢复为原文件的新版本？"]);
    expect(bridge.callsOf("ResolveConflict")).toEqual([
      ["c1", "keep_both", "sv", ""],
      ["c1", "use_incoming", "sv", ""],
    ]);
  });
});

describe("sync", () => {
  const preview = {
    local_root: "/home/ada/Sync",
    remote_root_id: "docs",
    remote_root_name: "文档",
    local_files: 0,
    local_dirs: 0,
    local_bytes: 0,
    remote_files: 1,
    remote_dirs: 0,
    replacing: false,
  };

  it("does nothing when the folder dialog is cancelled", async () => {
    const { bridge, dialogs, app } = setup();
    bridge.answer("PrepareSyncScope", { ...preview, local_root: "" });
    await app.setUpScope(docs);
    expect(bridge.names()).toEqual(["PrepareSyncScope"]);
    expect(dialogs.asked).toEqual([]);
    expect(app.state.error).toBe("");
  });

  it("does not apply a declined scope", async () => {
    const { bridge, dialogs, app } = setup();
    bridge.answer("PrepareSyncScope", preview);
    dialogs.confirmAnswer = false;
    await app.setUpScope(docs);
    expect(bridge.names()).toEqual(["PrepareSyncScope"]);
  });

  it("applies a confirmed scope and shows the sync view", async () => {
    const { bridge, app } = setup();
    bridge
      .answer("PrepareSyncScope", preview)
      .answer("ApplySyncScope", makeStatus({ sync_configured: true }));
    await app.setUpScope(docs);
    expect(bridge.callsOf("ApplySyncScope")).toEqual([
      ["/home/ada/Sync", "docs"],
    ]);
    expect(app.state.status?.sync_configured).toBe(true);
    expect(app.state.view).toBe("sync");
    expect(app.state.notice).toBe("同步范围已建立，只会同步所选云端目录");
  });

  it("refuses a file as sync location", async () => {
    const { bridge, app } = setup();
    await app.setUpScope(a);
    expect(bridge.calls).toEqual([]);
    expect(app.state.error).toBe("Error: 云端同步位置必须是目录");
  });

  it("syncs now, then reports what is still pending", async () => {
    const { bridge, app } = setup();
    let flagDuringCall = false;
    bridge
      .answer("SyncNow", () => {
        flagDuringCall = app.state.syncNowRunning;
      })
      .answer(
        "Status",
        makeStatus({ pending_operations: 2, pending_transfers: 1 }),
      );
    await app.syncAction("SyncNow");
    expect(flagDuringCall).toBe(true);
    expect(app.state.syncNowRunning).toBe(false);
    expect(app.state.notice).toBe("本轮同步完成，仍有 3 项等待后续同步");
  });

  it("clears the sync-now flag when the cycle fails", async () => {
    const { bridge, app } = setup();
    bridge.fail("SyncNow", "操作失败，请重试；本地参考码：x");
    await app.syncAction("SyncNow");
    expect(app.state.syncNowRunning).toBe(false);
    expect(app.state.error).toBe("Error: 操作失败，请重试；本地参考码：x");
    expect(bridge.names()).toEqual(["SyncNow"]);
  });

  it("pauses without a notice and takes the new status", async () => {
    const { bridge, app } = setup();
    bridge.answer("Status", makeStatus({ sync: { status: "paused" } }));
    await app.syncAction("PauseSync");
    expect(bridge.names()).toEqual(["PauseSync", "Status"]);
    expect(app.state.status?.sync?.status).toBe("paused");
    expect(app.state.notice).toBe("");
  });
});

describe("shares", () => {
  it("revokes after asking and reloads the list", async () => {
    const { bridge, dialogs, app } = setup({ view: "shares" });
    bridge.answer("Shares", page([]));
    const share = {
      id: "s1",
      name: "报告",
      kind: "file",
      has_password: false,
      expires_at: "",
      download_count: 0,
    };
    await app.revokeShare(share);
    expect(dialogs.asked).toEqual([
      "撤销“报告”的分享？持有链接的人将无法继续访问。",
    ]);
    expect(bridge.names()).toEqual(["RevokeShare", "Shares"]);
    expect(app.state.notice).toBe("“报告”的分享已撤销");
  });
});

beforeEach(() => {
  vi.useRealTimers();
});
