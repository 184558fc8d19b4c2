import { describe, expect, it } from "vitest";
import { navEntries, viewTitle } from "./views";

describe("navigation", () => {
  it("offers user management to administrators only", () => {
    const labels = (role: string) =>
      navEntries(role).map((entry) => entry.label);
    const common = [
      "云盘",
      "同步",
      "快捷访问",
      "分享",
      "搜索",
      "回收站",
      "冲突",
      "账户",
    ];
    expect(labels("user")).toEqual(common);
    expect(labels("")).toEqual(common);
    expect(labels("admin")).toEqual([...common, "用户管理"]);
  });

  it.each([
    ["files", "我的云盘"],
    ["sync", "同步设置"],
    ["shares", "分享管理"],
    ["search", "搜索文件"],
    ["conflicts", "冲突处理"],
    ["account", "账户与设备"],
  ] as const)("%s is titled %s", (view, title) => {
    expect(viewTitle(view)).toBe(title);
  });
});
