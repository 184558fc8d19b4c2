// The account screen: storage, password change and devices.

import type { Api } from "../bridge";
import { deviceRenameAnswer, passwordChangeProblem } from "../lib/checks";
import { errorText } from "../lib/errors";
import type { Device, StorageUsage } from "../types";
import { Store, type Dialogs } from "./store";

/** What the screen is acting on: a device identifier, the password change, or nothing. */
export type Acting = { device: string } | { password: true } | null;

export interface AccountState {
  loading: boolean;
  acting: Acting;
  error: string;
  notice: string;
  usage: StorageUsage | null;
  devices: Device[];
  cursor: string;
  currentPassword: string;
  newPassword: string;
  confirmPassword: string;
}

export function deviceRevoked(device: Device): boolean {
  return Boolean(device.revoked_at);
}

/** Filled share of the storage bar in percent, within 0..100. */
export function usagePercent(usage: StorageUsage): number {
  if (!usage.quota_bytes) return 0;
  return Math.min(
    100,
    Math.max(0, (usage.used_bytes / usage.quota_bytes) * 100),
  );
}

export class AccountModel {
  readonly store = new Store<AccountState>({
    loading: false,
    acting: null,
    error: "",
    notice: "",
    usage: null,
    devices: [],
    cursor: "",
    currentPassword: "",
    newPassword: "",
    confirmPassword: "",
  });

  constructor(
    private readonly api: Api,
    private readonly dialogs: Dialogs,
  ) {}

  get state(): AccountState {
    return this.store.state;
  }

  async load(): Promise<void> {
    if (this.state.loading) return;
    this.store.set({ loading: true });
    try {
      const [usage, page] = await Promise.all([
        this.api.StorageUsage(),
        this.api.Devices(""),
      ]);
      this.store.set({
        usage,
        devices: page?.data ?? [],
        cursor: page?.page?.next_cursor ?? "",
      });
    } catch (err) {
      this.store.set({ error: errorText(err) });
    } finally {
      this.store.set({ loading: false });
    }
  }

  async moreDevices(): Promise<void> {
    const cursor = this.state.cursor;
    if (!cursor || this.state.loading) return;
    this.store.set({ loading: true });
    try {
      const page = await this.api.Devices(cursor);
      this.store.set({
        devices: [...this.state.devices, ...(page?.data ?? [])],
        cursor: page?.page?.next_cursor ?? "",
      });
    } catch (err) {
      this.store.set({ error: errorText(err) });
    } finally {
      this.store.set({ loading: false });
    }
  }

  private async act(
    acting: Acting,
    action: () => Promise<void>,
  ): Promise<boolean> {
    this.store.set({ acting, error: "" });
    try {
      await action();
      return true;
    } catch (err) {
      this.store.set({ error: errorText(err) });
      return false;
    } finally {
      this.store.set({ acting: null });
    }
  }

  async changePassword(): Promise<void> {
    if (this.state.acting) return;
    const { currentPassword, newPassword, confirmPassword } = this.state;
    const problem = passwordChangeProblem(
      currentPassword,
      newPassword,
      confirmPassword,
    );
    if (problem) {
      this.store.set({ error: problem });
      return;
    }
    await this.act({ password: true }, async () => {
      await this.api.ChangePassword(currentPassword, newPassword);
      this.store.set({
        currentPassword: "",
        newPassword: "",
        confirmPassword: "",
        notice:
          "密码已修改，其他设备的会话已撤销；其已有访问令牌最多可能继续有效 15 分钟",
      });
    });
  }

  async renameDevice(device: Device): Promise<void> {
    if (this.state.acting || deviceRevoked(device)) return;
    const name = deviceRenameAnswer(
      this.dialogs.prompt("设备名称", device.name),
      device.name,
    );
    if (name === null) return;
    const done = await this.act({ device: device.id }, async () => {
      await this.api.RenameDevice(device.id, device.lock_version, name);
      this.store.set({ notice: "设备名称已更新" });
    });
    if (done) await this.load();
  }

  async revokeDevice(device: Device): Promise<void> {
    if (this.state.acting || device.current || deviceRevoked(device)) return;
    const question = `撤销设备“${device.name}”？该设备的会话和刷新凭证将失效，已签发的短期访问令牌最多可能继续有效 15 分钟。`;
    if (!this.dialogs.confirm(question)) return;
    const done = await this.act({ device: device.id }, async () => {
      await this.api.RevokeDevice(device.id);
      this.store.set({ notice: `设备“${device.name}”已撤销` });
    });
    if (done) await this.load();
  }
}
