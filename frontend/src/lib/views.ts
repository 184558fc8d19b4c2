// Navigation entries of the signed-in frame.

import type { View } from "../model/app";

export interface NavEntry {
  view: View;
  label: string;
  title: string;
}

const ENTRIES: NavEntry[] = [
  { view: "files", label: "云盘", title: "我的云盘" },
  { view: "sync", label: "同步", title: "同步设置" },
  { view: "collections", label: "快捷访问", title: "快捷访问" },
  { view: "shares", label: "分享", title: "分享管理" },
  { view: "search", label: "搜索", title: "搜索文件" },
  { view: "trash", label: "回收站", title: "回收站" },
  { view: "conflicts", label: "冲突", title: "冲突处理" },
  { view: "account", label: "账户", title: "账户与设备" },
  { view: "admin", label: "用户管理", title: "用户管理" },
];

/** The entries shown for a role; "用户管理" only for administrators. */
export function navEntries(role: string): NavEntry[] {
  return ENTRIES.filter((entry) => entry.view !== "admin" || role === "admin");
}

export function viewTitle(view: View): string {
  return ENTRIES.find((entry) => entry.view === view)?.title ?? "";
}
