import { useEffect, useMemo, useRef } from "preact/hooks";
import type { AppModel } from "../model/app";
import { ShareDialogModel } from "../model/share";
import { useStore } from "../model/useStore";
import type { CloudNode } from "../types";
import { Banner } from "./common";

export function ShareDialog({ app, node }: { app: AppModel; node: CloudNode }) {
  const model = useMemo(
    () => new ShareDialogModel(app, app.api, node),
    [app, node],
  );
  const state = useStore(model.store);
  const dialogRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // Keyboard users land in the dialog, where Escape closes it.
    dialogRef.current?.focus();
  }, []);
  const { busy, created } = state;
  const daysOk = model.daysValid();
  const passwordOk = model.passwordValid();
  const limitOk = model.limitValid();

  return (
    <div
      class="overlay"
      onKeyDown={(e) => {
        if (e.key === "Escape" && !busy) app.closeShare();
      }}
    >
      <div
        ref={dialogRef}
        tabIndex={-1}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="share-title"
      >
        <div class="dialog-head">
          <div>
            <div class="eyebrow">只读分享</div>
            <h2 id="share-title">分享“{node.name}”</h2>
          </div>
          <button
            type="button"
            class="link-button"
            disabled={busy}
            onClick={() => app.closeShare()}
          >
            关闭
          </button>
        </div>
        <Banner kind="error" text={state.error} />
        {created ? (
          <div class="share-created">
            <h3>分享链接已创建</h3>
            <p>此链接只显示一次，请现在复制并妥善保存。</p>
            <label class="field">
              <span>分享链接</span>
              <input
                type="text"
                readOnly
                value={created.url}
                onFocus={(e) => e.currentTarget.select()}
              />
            </label>
            <button
              type="button"
              class="primary"
              onClick={() => void model.copyLink()}
            >
              {state.copied ? "已复制" : "复制链接"}
            </button>
            <p class="note">
              收件人可在浏览器中只读访问。目录分享允许浏览子目录和逐文件下载，不允许上传、修改或删除。
            </p>
          </div>
        ) : (
          <form
            class="share-form"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              void model.submit();
            }}
          >
            <label class="field">
              <span>有效天数</span>
              <input
                type="number"
                min={1}
                max={365}
                step={1}
                class={daysOk ? "" : "invalid"}
                aria-invalid={!daysOk}
                value={state.days}
                onInput={(e) =>
                  model.store.set({
                    days: e.currentTarget.value,
                    daysBad: e.currentTarget.validity.badInput,
                  })
                }
              />
              {!daysOk && (
                <small class="field-note invalid-note">
                  请输入 1 到 365 天
                </small>
              )}
            </label>
            <label class="field">
              <span>访问密码（可选）</span>
              <input
                type="password"
                maxLength={6}
                autocomplete="new-password"
                class={passwordOk ? "" : "invalid"}
                aria-invalid={!passwordOk}
                value={state.password}
                onInput={(e) =>
                  model.store.set({ password: e.currentTarget.value })
                }
              />
              <small
                class={passwordOk ? "field-note" : "field-note invalid-note"}
              >
                4-6位字母或数字，不区分大小写
              </small>
            </label>
            <label class="field">
              <span>最多下载次数（可选）</span>
              <input
                type="number"
                min={1}
                max={1000000}
                step={1}
                placeholder="留空表示不限次数"
                class={limitOk ? "" : "invalid"}
                aria-invalid={!limitOk}
                value={state.limit}
                onInput={(e) =>
                  model.store.set({
                    limit: e.currentTarget.value,
                    limitBad: e.currentTarget.validity.badInput,
                  })
                }
              />
              {!limitOk && (
                <small class="field-note invalid-note">
                  请输入 1 到 1000000 的整数，或留空
                </small>
              )}
            </label>
            <p class="note">
              文件和目录均为只读分享。每次文件下载扣减一次额度，浏览目录和验证密码不扣减。
            </p>
            {state.uncertain && (
              <Banner
                kind="warning"
                text="请求结果不确定。请先到“分享管理”核对，避免重复创建；已创建分享的令牌无法重新读取。"
              />
            )}
            <div class="dialog-buttons">
              <button
                type="button"
                disabled={busy}
                onClick={() => app.closeShare()}
              >
                取消
              </button>
              <button
                type="submit"
                class="primary"
                disabled={!model.canSubmit()}
              >
                {busy ? "创建中…" : "创建分享"}
              </button>
            </div>
          </form>
        )}
      </div>
    </div>
  );
}
