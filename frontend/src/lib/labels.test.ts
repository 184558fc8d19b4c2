import { describe, expect, it } from "vitest";
import type { Share } from "../types";
import {
  accountStatusLabel,
  nodeIcon,
  roleLabel,
  shareKindLabel,
  sharePasswordLabel,
  shareState,
  shareUsage,
} from "./labels";

const NOW = Date.parse("2025-06-01T12:00:00Z");

function share(patch: Partial<Share>): Share {
  return {
    id: "s",
    name: "报告.pdf",
    kind: "file",
    has_password: false,
    expires_at: "2025-06-08T12:00:00Z",
    download_count: 0,
    created_at: "2025-06-01T00:00:00Z",
    ...patch,
  };
}

describe("share state against the page's clock", () => {
  it.each([
    ["active without limit", {}, "使用中", false],
    [
      "active under its limit",
      { max_downloads: 3, download_count: 2 },
      "使用中",
      false,
    ],
    [
      "limit reached",
      { max_downloads: 3, download_count: 3 },
      "次数已用尽",
      true,
    ],
    [
      "limit passed",
      { max_downloads: 1, download_count: 4 },
      "次数已用尽",
      true,
    ],
    [
      "expiring exactly now",
      { expires_at: "2025-06-01T12:00:00Z" },
      "已过期",
      true,
    ],
    [
      "expired in another zone",
      { expires_at: "2025-06-01T19:59:59+08:00" },
      "已过期",
      true,
    ],
    [
      "one second left",
      { expires_at: "2025-06-01T12:00:01Z" },
      "使用中",
      false,
    ],
    [
      "expired and exhausted",
      {
        expires_at: "2025-05-01T00:00:00Z",
        max_downloads: 1,
        download_count: 1,
      },
      "已过期",
      true,
    ],
    [
      "revoked before anything else",
      {
        revoked_at: "2025-05-30T00:00:00Z",
        expires_at: "2025-05-01T00:00:00Z",
      },
      "已撤销",
      true,
    ],
    ["null revocation is active", { revoked_at: null }, "使用中", false],
  ])("%s: %s", (_case, patch, label, inactive) => {
    expect(shareState(share(patch), NOW)).toEqual({ label, inactive });
  });

  it("words the usage with and without a limit", () => {
    expect(shareUsage(share({ download_count: 2 }))).toBe(
      "已下载 2 次 · 不限次数",
    );
    expect(shareUsage(share({ download_count: 2, max_downloads: 5 }))).toBe(
      "已下载 2 / 5 次",
    );
  });
});

describe("labels", () => {
  it.each([
    ["admin", "管理员"],
    ["user", "普通用户"],
    ["other", "普通用户"],
  ])("role %s reads %s", (role, label) => expect(roleLabel(role)).toBe(label));

  it.each([
    ["active", "正常"],
    ["disabled", "已停用"],
    ["pending_deletion", "待删除"],
    ["frozen", "frozen"],
  ])("status %s reads %s", (status, label) =>
    expect(accountStatusLabel(status)).toBe(label),
  );

  it("labels share kinds, passwords and node icons", () => {
    expect(shareKindLabel("directory")).toBe("目录只读分享");
    expect(shareKindLabel("file")).toBe("文件只读分享");
    expect(sharePasswordLabel(true)).toBe("有密码");
    expect(sharePasswordLabel(false)).toBe("无密码");
    expect(nodeIcon("directory")).toBe("▣");
    expect(nodeIcon("file")).toBe("▤");
  });
});
