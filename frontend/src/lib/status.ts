// What the sidebar, the banners and the sync view read from the status record.

import type { AppStatus, SyncScopePreview } from "../types";
import { sizeForPreview } from "./format";

export interface SidebarStatus {
  headline: string;
  detail: string;
  pending: string | null;
}

export function pendingCount(status: AppStatus): number {
  return (status.pending_operations || 0) + (status.pending_transfers || 0);
}

export function sidebarStatus(status: AppStatus): SidebarStatus {
  if (!status.sync_configured) {
    return {
      headline: "云盘已连接",
      detail: "云盘文件不会自动下载",
      pending: null,
    };
  }
  const count = pendingCount(status);
  return {
    headline: status.sync?.status || "已连接",
    detail: status.sync_message || "等待同步任务",
    pending: count > 0 ? `待处理 ${count} 项` : null,
  };
}

export function attentionBanner(status: AppStatus): string | null {
  const count = status.attention_count || 0;
  return count > 0
    ? `有 ${count} 项操作需要检查，请查看冲突或重试传输。`
    : null;
}

export function syncDoneNotice(status: AppStatus): string {
  const count = pendingCount(status);
  return count > 0
    ? `本轮同步完成，仍有 ${count} 项等待后续同步`
    : "本轮同步完成";
}

/** Confirmation text shown before a sync scope is applied. */
export function scopeConfirmText(preview: SyncScopePreview): string {
  const lines = [
    "建立以下双向同步？",
    "",
    `云端：${preview.remote_root_name}`,
    `本地：${preview.local_root}`,
    `本地现有：${preview.local_files} 个文件、${preview.local_dirs} 个目录、${sizeForPreview(preview.local_bytes)}`,
    `云端现有：${preview.remote_files} 个文件、${preview.remote_dirs} 个目录`,
    "",
    "同名但内容不同的本地文件会先保存为恢复副本。",
  ];
  if (preview.replacing)
    lines.push("这会替换当前同步绑定，但不会删除任一端文件。");
  return lines.join("\n");
}
