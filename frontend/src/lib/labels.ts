// Labels of shares and managed accounts, and the state of a share against the page's clock.

import type { Share } from "../types";

export function roleLabel(role: string): string {
  return role === "admin" ? "管理员" : "普通用户";
}

export function accountStatusLabel(status: string): string {
  switch (status) {
    case "active":
      return "正常";
    case "disabled":
      return "已停用";
    case "pending_deletion":
      return "待删除";
    default:
      return status;
  }
}

export function shareKindLabel(kind: string): string {
  return kind === "directory" ? "目录只读分享" : "文件只读分享";
}

export function sharePasswordLabel(hasPassword: boolean): string {
  return hasPassword ? "有密码" : "无密码";
}

export function nodeIcon(kind: string): string {
  return kind === "directory" ? "▣" : "▤";
}

export interface ShareState {
  label: string;
  inactive: boolean;
}

function hasLimit(share: Share): share is Share & { max_downloads: number } {
  return typeof share.max_downloads === "number";
}

/** State label of a share measured against nowMs (milliseconds since the epoch). */
export function shareState(share: Share, nowMs: number): ShareState {
  const revoked = Boolean(share.revoked_at);
  const expiry = Date.parse(share.expires_at);
  const expired = !Number.isNaN(expiry) && expiry <= nowMs;
  const exhausted =
    hasLimit(share) && share.download_count >= share.max_downloads;
  if (revoked) return { label: "已撤销", inactive: true };
  if (expired) return { label: "已过期", inactive: true };
  if (exhausted) return { label: "次数已用尽", inactive: true };
  return { label: "使用中", inactive: false };
}

export function shareUsage(share: Share): string {
  if (!hasLimit(share)) return `已下载 ${share.download_count} 次 · 不限次数`;
  return `已下载 ${share.download_count} / ${share.max_downloads} 次`;
}
