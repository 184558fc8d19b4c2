import { describe, expect, it } from "vitest";
import { makeStatus } from "../test/fixtures";
import type { SyncScopePreview } from "../types";
import {
  attentionBanner,
  scopeConfirmText,
  sidebarStatus,
  syncDoneNotice,
} from "./status";

describe("sidebar status", () => {
  it.each([
    [
      "no scope: no count even with pending work",
      { pending_operations: 3, pending_transfers: 2 },
      { headline: "云盘已连接", detail: "云盘文件不会自动下载", pending: null },
    ],
    [
      "scope with pending work",
      {
        sync_configured: true,
        pending_operations: 3,
        pending_transfers: 2,
        sync_message: "同步完成",
      },
      { headline: "online", detail: "同步完成", pending: "待处理 5 项" },
    ],
    [
      "scope without status or message",
      { sync_configured: true, sync: { status: "" } },
      { headline: "已连接", detail: "等待同步任务", pending: null },
    ],
    [
      "scope without a sync record",
      { sync_configured: true, sync: null },
      { headline: "已连接", detail: "等待同步任务", pending: null },
    ],
  ])("%s", (_case, patch, expected) => {
    expect(sidebarStatus(makeStatus(patch))).toEqual(expected);
  });

  it("words the attention banner and the end of a sync", () => {
    expect(attentionBanner(makeStatus())).toBeNull();
    expect(attentionBanner(makeStatus({ attention_count: 2 }))).toBe(
      "有 2 项操作需要检查，请查看冲突或重试传输。",
    );
    expect(syncDoneNotice(makeStatus())).toBe("本轮同步完成");
    expect(
      syncDoneNotice(
        makeStatus({ pending_operations: 1, pending_transfers: 3 }),
      ),
    ).toBe("本轮同步完成，仍有 4 项等待后续同步");
  });
});

describe("scope confirmation", () => {
  const preview: SyncScopePreview = {
    local_root: "/home/ada/Tarnwell",
    remote_root_id: "r1",
    remote_root_name: "项目",
    local_files: 3,
    local_dirs: 1,
    local_bytes: 1536,
    remote_files: 10,
    remote_dirs: 2,
    replacing: false,
  };
  const lines = [
    "建立以下双向同步？",
    "",
    "云端：项目",
    "本地：/home/ada/Tarnwell",
    "本地现有：3 个文件、1 个目录、1.5 KiB",
    "云端现有：10 个文件、2 个目录",
    "",
    "同名但内容不同的本地文件会先保存为恢复副本。",
  ];

  it("lists both sides line by line", () => {
    expect(scopeConfirmText(preview)).toBe(lines.join("\n"));
  });

  it("ends with the replacement line when a scope is replaced", () => {
    expect(scopeConfirmText({ ...preview, replacing: true })).toBe(
      [...lines, "这会替换当前同步绑定，但不会删除任一端文件。"].join("\n"),
    );
  });
});
