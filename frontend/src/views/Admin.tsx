import { useEffect, useMemo } from "preact/hooks";
import type { AppModel } from "../model/app";
import { AdminModel, type AdminState } from "../model/admin";
import { useStore } from "../model/useStore";
import { accountStatusLabel, roleLabel } from "../lib/labels";
import { quotaInGiB, sizeForAdmin } from "../lib/format";
import { Banner, Empty, ListHead, Sub, Time, useReveal } from "./common";

function RoleSelect(props: {
  value: string;
  onChange: (value: string) => void;
}) {
  return (
    <select
      value={props.value}
      onChange={(e) => props.onChange(e.currentTarget.value)}
    >
      <option value="user">普通用户</option>
      <option value="admin">管理员</option>
    </select>
  );
}

function TokenCardView({
  model,
  state,
}: {
  model: AdminModel;
  state: AdminState;
}) {
  const card = state.token;
  const ref = useReveal<HTMLElement>(card?.token);
  if (!card) return null;
  return (
    <section class="panel token-card" aria-label={card.title} ref={ref}>
      <h2>{card.title}</h2>
      <Sub muted>
        有效至 <Time value={card.expiresAt} />
      </Sub>
      <input
        type="text"
        class="token-field mono"
        readOnly
        value={card.token}
        aria-label={card.title}
        onFocus={(e) => e.currentTarget.select()}
        onClick={(e) => e.currentTarget.select()}
      />
      <button
        type="button"
        class="primary"
        onClick={() => void model.copyToken()}
      >
        复制凭证
      </button>
    </section>
  );
}

function EditCardView({
  model,
  state,
}: {
  model: AdminModel;
  state: AdminState;
}) {
  const edit = state.edit;
  const ref = useReveal<HTMLElement>(edit?.user.id);
  if (!edit) return null;
  const { busy } = state;
  return (
    <section class="panel" ref={ref}>
      <div class="eyebrow">账户设置</div>
      <h2>{edit.user.email}</h2>
      <p class="note">
        角色或状态变化会撤销该账户的现有会话；恢复启用后需要重新登录。
      </p>
      {/* The quota has the page's own check and message, so the browser's range check must
          not stop the form first. */}
      <form
        class="stack"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void model.save();
        }}
      >
        <label class="field">
          <span>角色</span>
          <RoleSelect
            value={edit.role}
            onChange={(role) => model.updateEdit({ role })}
          />
        </label>
        <label class="field">
          <span>状态</span>
          <select
            value={edit.status}
            onChange={(e) =>
              model.updateEdit({ status: e.currentTarget.value })
            }
          >
            <option value="active">正常</option>
            <option value="disabled">停用</option>
            <option value="pending_deletion">待删除</option>
          </select>
        </label>
        <label class="field">
          <span>配额（GiB）</span>
          <input
            type="number"
            required
            min={0}
            step={0.001}
            value={edit.quotaText}
            onInput={(e) =>
              model.updateEdit({
                quotaText: e.currentTarget.value,
                quotaBad: e.currentTarget.validity.badInput,
                quotaChanged: true,
              })
            }
          />
        </label>
        <div class="dialog-buttons">
          <button type="button" onClick={() => model.closeEdit()}>
            取消
          </button>
          <button type="submit" class="primary" disabled={busy}>
            {busy ? "保存中…" : "保存设置"}
          </button>
        </div>
      </form>
    </section>
  );
}

export function AdminView({
  app,
  ownUserId,
}: {
  app: AppModel;
  ownUserId: string;
}) {
  const model = useMemo(
    () =>
      new AdminModel(
        app.api,
        app.dialogs,
        () => app.state.status?.user_id ?? "",
        () => app.signOutAfterLosingAdmin(),
      ),
    [app],
  );
  const state = useStore(model.store);
  useEffect(() => {
    void model.list();
  }, [model]);
  const { busy, users } = state;

  return (
    <div class="view">
      <Banner
        kind="error"
        text={state.error}
        onClose={() => model.store.set({ error: "" })}
      />
      <Banner
        kind="notice"
        text={state.notice}
        onClose={() => model.store.set({ notice: "" })}
      />
      <div class="cards">
        <section class="panel">
          <div class="eyebrow">账户开通</div>
          <h2>创建用户</h2>
          <p class="note">
            创建后会生成有效期 24
            小时的一次性设置凭证。用户需要在登录页用它设置永久密码。
          </p>
          {/* Only the e-mail is left to the browser's check; the quota has the page's own. */}
          <form
            class="stack"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              const email = e.currentTarget.elements.namedItem("email");
              if (email instanceof HTMLInputElement && !email.reportValidity())
                return;
              void model.create();
            }}
          >
            <label class="field">
              <span>邮箱</span>
              <input
                type="email"
                name="email"
                required
                autocomplete="off"
                value={state.createEmail}
                onInput={(e) =>
                  model.store.set({ createEmail: e.currentTarget.value })
                }
              />
            </label>
            <label class="field">
              <span>角色</span>
              <RoleSelect
                value={state.createRole}
                onChange={(createRole) => model.store.set({ createRole })}
              />
            </label>
            <label class="field">
              <span>配额（GiB，可选）</span>
              <input
                type="number"
                min={0}
                step={0.001}
                placeholder="使用服务器默认值"
                value={state.createQuota}
                onInput={(e) =>
                  model.store.set({
                    createQuota: e.currentTarget.value,
                    createQuotaBad: e.currentTarget.validity.badInput,
                  })
                }
              />
            </label>
            <button type="submit" class="primary" disabled={busy}>
              {busy ? "创建中…" : "创建账户"}
            </button>
          </form>
        </section>
        <div class="stack">
          <TokenCardView model={model} state={state} />
          <EditCardView model={model} state={state} />
        </div>
      </div>

      <section class="panel">
        <div class="list cols-users" role="table">
          <ListHead columns={["账户", "状态", "容量", "会话与操作"]} />
          {users.length === 0 && !busy && <Empty>没有账户记录</Empty>}
          {users.map((user) => {
            const own = user.id === ownUserId;
            return (
              <div class="row" role="row" key={user.id}>
                <div class="cell">
                  <div>
                    <span class="name-text">{user.email}</span>
                    {own && <span class="tag">当前账户</span>}
                  </div>
                  <Sub muted>
                    创建于 <Time value={user.created_at} />
                  </Sub>
                </div>
                <div class="cell">
                  <div>
                    {roleLabel(user.role)} · {accountStatusLabel(user.status)}
                  </div>
                  <Sub muted>版本 {user.lock_version}</Sub>
                </div>
                <div class="cell">
                  <div>
                    {sizeForAdmin(user.used_bytes + user.reserved_bytes)} /{" "}
                    {quotaInGiB(user.quota_bytes)} GiB
                  </div>
                  <Sub muted>
                    含上传预留 {sizeForAdmin(user.reserved_bytes)}
                  </Sub>
                </div>
                <div class="cell">
                  <div>{user.active_session_count} 个活动会话</div>
                  <div class="actions">
                    <button
                      type="button"
                      class="small"
                      disabled={busy}
                      onClick={() => model.openEdit(user)}
                    >
                      管理
                    </button>
                    <button
                      type="button"
                      class="small"
                      disabled={busy || own || user.status !== "active"}
                      onClick={() => void model.resetPassword(user)}
                    >
                      重置密码
                    </button>
                  </div>
                </div>
              </div>
            );
          })}
          {state.cursor && (
            <div class="more">
              <button
                type="button"
                disabled={busy}
                onClick={() => void model.list(true)}
              >
                {busy ? "加载中…" : "加载更多账户"}
              </button>
            </div>
          )}
        </div>
      </section>
    </div>
  );
}
