// The administration screen's edit card: what a save sends and what it asks first.

import type { ManagedUser } from "../types";
import { quotaBytesFromGiB } from "./checks";

export interface EditForm {
  role: string;
  status: string;
  quotaText: string;
  quotaChanged: boolean;
}

export interface EditChange {
  role: string;
  status: string;
  quota: number;
}

export type EditPlan =
  | { ok: true; change: EditChange; confirmations: string[] }
  | { ok: false; message: string };

export const NO_CHANGE_MESSAGE = "账户设置没有变化";

/** The update to send for an edit, with the confirmations to ask in order. */
export function planEdit(user: ManagedUser, form: EditForm): EditPlan {
  let quota = -1;
  if (form.quotaChanged) {
    const converted = quotaBytesFromGiB(form.quotaText, false);
    if (!converted.ok) return { ok: false, message: converted.message };
    quota = converted.bytes;
  }
  const role = form.role !== user.role ? form.role : "";
  const status = form.status !== user.status ? form.status : "";
  if (role === "" && status === "" && quota === -1) {
    return { ok: false, message: NO_CHANGE_MESSAGE };
  }
  const confirmations: string[] = [];
  if (status === "disabled") {
    confirmations.push(`停用“${user.email}”？该账户的现有会话将全部失效。`);
  }
  if (status === "pending_deletion") {
    confirmations.push(
      `将“${user.email}”标记为待删除？其会话将失效，数据将按服务端清理规则处理。`,
    );
  }
  if (role !== "") {
    confirmations.push(
      `修改“${user.email}”的角色？该账户的现有会话将全部失效。`,
    );
  }
  return { ok: true, change: { role, status, quota }, confirmations };
}

/** After saving the own account: true when it is no longer an active administrator. */
export function lostOwnAdminAccess(
  updated: ManagedUser,
  ownUserId: string,
): boolean {
  return (
    updated.id === ownUserId &&
    (updated.role !== "admin" || updated.status !== "active")
  );
}
