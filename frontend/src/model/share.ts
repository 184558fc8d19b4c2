// The share dialog: live checks, creation and the one-time link.

import { copyText, type Api } from "../bridge";
import {
  SECONDS_PER_DAY,
  shareDaysValid,
  shareLimitValid,
  shareLimitValue,
  sharePasswordValid,
} from "../lib/checks";
import { errorText } from "../lib/errors";
import type { CloudNode, CreatedShare } from "../types";
import type { AppModel } from "./app";
import { Store } from "./store";

export interface ShareDialogState {
  days: string;
  /** The number field holds text that is not a number (its value then reads as empty). */
  daysBad: boolean;
  password: string;
  limit: string;
  limitBad: boolean;
  busy: boolean;
  error: string;
  uncertain: boolean;
  created: CreatedShare | null;
  copied: boolean;
}

/** Marker of a local failure, after which the server may or may not hold the share. */
const LOCAL_FAILURE_MARK = "本地参考码";

export class ShareDialogModel {
  readonly store = new Store<ShareDialogState>({
    days: "7",
    daysBad: false,
    password: "",
    limit: "",
    limitBad: false,
    busy: false,
    error: "",
    uncertain: false,
    created: null,
    copied: false,
  });

  constructor(
    private readonly app: AppModel,
    private readonly api: Api,
    readonly node: CloudNode,
    private readonly copy: (text: string) => Promise<void> = copyText,
  ) {}

  get state(): ShareDialogState {
    return this.store.state;
  }

  daysValid(): boolean {
    return !this.state.daysBad && shareDaysValid(this.state.days);
  }

  passwordValid(): boolean {
    return sharePasswordValid(this.state.password);
  }

  limitValid(): boolean {
    return !this.state.limitBad && shareLimitValid(this.state.limit);
  }

  canSubmit(): boolean {
    return (
      !this.state.busy &&
      this.daysValid() &&
      this.passwordValid() &&
      this.limitValid()
    );
  }

  async submit(): Promise<void> {
    if (!this.canSubmit()) return;
    const { days, password, limit } = this.state;
    this.store.set({ busy: true, error: "", uncertain: false });
    try {
      const created = await this.api.CreateShare(
        this.node.id,
        Number(days) * SECONDS_PER_DAY,
        password,
        shareLimitValue(limit),
      );
      this.store.set({ created });
      this.app.set({ notice: "分享链接已创建，请立即复制并妥善保存" });
    } catch (err) {
      const text = errorText(err);
      this.store.set({
        error: text,
        uncertain: text.includes(LOCAL_FAILURE_MARK),
      });
    } finally {
      this.store.set({ busy: false });
    }
  }

  async copyLink(): Promise<void> {
    const created = this.state.created;
    if (!created) return;
    try {
      await this.copy(created.url);
      this.store.set({ copied: true, error: "" });
    } catch (err) {
      this.store.set({ error: `复制失败：${errorText(err)}` });
    }
  }
}
