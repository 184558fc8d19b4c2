// The administration screen: managed accounts, creation, edits and password resets.

import { copyText, type Api } from "../bridge";
import { lostOwnAdminAccess, planEdit } from "../lib/admin";
import { QUOTA_MESSAGE, quotaBytesFromGiB } from "../lib/checks";
import { errorText } from "../lib/errors";
import { quotaInGiB } from "../lib/format";
import type { ManagedUser } from "../types";
import { Store, type Dialogs } from "./store";

export interface TokenCard {
  title: string;
  token: string;
  expiresAt: string;
}

export interface EditCard {
  user: ManagedUser;
  role: string;
  status: string;
  quotaText: string;
  /** The number field holds text that is not a number. */
  quotaBad: boolean;
  quotaChanged: boolean;
}

export interface AdminState {
  busy: boolean;
  error: string;
  notice: string;
  users: ManagedUser[];
  cursor: string;
  createEmail: string;
  createRole: string;
  createQuota: string;
  createQuotaBad: boolean;
  token: TokenCard | null;
  edit: EditCard | null;
}

export const OWN_RESET_MESSAGE = "请在“账户”页面修改当前管理员密码";

export class AdminModel {
  readonly store = new Store<AdminState>({
    busy: false,
    error: "",
    notice: "",
    users: [],
    cursor: "",
    createEmail: "",
    createRole: "user",
    createQuota: "",
    createQuotaBad: false,
    token: null,
    edit: null,
  });

  constructor(
    private readonly api: Api,
    private readonly dialogs: Dialogs,
    /** The signed-in user's identifier. */
    private readonly ownUserId: () => string,
    /** Called when the own account is no longer an active administrator. */
    private readonly onLostAdmin: () => void,
    private readonly copy: (text: string) => Promise<void> = copyText,
  ) {}

  get state(): AdminState {
    return this.store.state;
  }

  isOwn(user: ManagedUser): boolean {
    return user.id === this.ownUserId();
  }

  private async busyRun(action: () => Promise<void>): Promise<void> {
    this.store.set({ busy: true });
    try {
      await action();
    } catch (err) {
      this.store.set({ error: errorText(err) });
    } finally {
      this.store.set({ busy: false });
    }
  }

  private async fetchUsers(append: boolean): Promise<void> {
    const page = await this.api.AdminUsers(append ? this.state.cursor : "");
    const users = page?.data ?? [];
    this.store.set({
      users: append ? [...this.state.users, ...users] : users,
      cursor: page?.page?.next_cursor ?? "",
    });
  }

  async list(append = false): Promise<void> {
    if (this.state.busy) return;
    if (append && !this.state.cursor) return;
    await this.busyRun(() => this.fetchUsers(append));
  }

  async create(): Promise<void> {
    if (this.state.busy) return;
    this.store.set({ error: "", notice: "" });
    const quota = this.state.createQuotaBad
      ? ({ ok: false, message: QUOTA_MESSAGE } as const)
      : quotaBytesFromGiB(this.state.createQuota, true);
    if (!quota.ok) {
      this.store.set({ error: quota.message });
      return;
    }
    const { createEmail: email, createRole: role } = this.state;
    await this.busyRun(async () => {
      const created = await this.api.CreateManagedUser(
        email,
        role,
        quota.bytes,
      );
      this.store.set({
        token: {
          title: `${email} 的初始密码设置凭证`,
          token: created.password_setup_token,
          expiresAt: created.password_setup_expires_at,
        },
        createEmail: "",
        createQuota: "",
        createQuotaBad: false,
        createRole: "user",
        notice:
          "账户已创建。设置凭证只在这里显示一次，请立即通过受保护渠道交给用户。",
      });
      await this.fetchUsers(false);
    });
  }

  async copyToken(): Promise<void> {
    const token = this.state.token;
    if (!token) return;
    try {
      await this.copy(token.token);
      this.store.set({ notice: "一次性密码设置凭证已复制" });
    } catch (err) {
      this.store.set({ error: `复制失败：${errorText(err)}` });
    }
  }

  openEdit(user: ManagedUser): void {
    this.store.set({
      edit: {
        user,
        role: user.role,
        status: user.status,
        quotaText: quotaInGiB(user.quota_bytes),
        quotaBad: false,
        quotaChanged: false,
      },
    });
  }

  updateEdit(patch: Partial<EditCard>): void {
    const edit = this.state.edit;
    if (edit) this.store.set({ edit: { ...edit, ...patch } });
  }

  closeEdit(): void {
    this.store.set({ edit: null });
  }

  async save(): Promise<void> {
    const edit = this.state.edit;
    if (!edit || this.state.busy) return;
    const plan = planEdit(
      edit.user,
      edit.quotaBad ? { ...edit, quotaText: "" } : edit,
    );
    if (!plan.ok) {
      this.store.set({ error: plan.message });
      return;
    }
    for (const question of plan.confirmations) {
      if (!this.dialogs.confirm(question)) return;
    }
    const { role, status, quota } = plan.change;
    this.store.set({ error: "" });
    await this.busyRun(async () => {
      const updated = await this.api.UpdateManagedUser(
        edit.user.id,
        edit.user.lock_version,
        role,
        status,
        quota,
      );
      this.store.set({
        users: this.state.users.map((u) =>
          u.id === edit.user.id ? updated : u,
        ),
        edit: null,
        notice: "账户设置已保存",
      });
      if (lostOwnAdminAccess(updated, this.ownUserId())) this.onLostAdmin();
    });
  }

  async resetPassword(user: ManagedUser): Promise<void> {
    if (this.state.busy) return;
    if (this.isOwn(user)) {
      this.store.set({ error: OWN_RESET_MESSAGE });
      return;
    }
    if (
      !this.dialogs.confirm(
        `重置“${user.email}”的密码？旧密码和现有会话将立即失效。`,
      )
    )
      return;
    this.store.set({ error: "" });
    await this.busyRun(async () => {
      const reset = await this.api.ResetManagedUserPassword(user.id);
      this.store.set({
        token: {
          title: `${user.email} 的密码重置凭证`,
          token: reset.password_setup_token,
          expiresAt: reset.password_setup_expires_at,
        },
        users: this.state.users.map((u) =>
          u.id === user.id ? { ...u, active_session_count: 0 } : u,
        ),
        notice:
          "密码已重置。凭证只在这里显示一次，请立即通过受保护渠道交给用户。",
      });
    });
  }
}
