import { useEffect, useMemo } from "preact/hooks";
import type { AppModel } from "../model/app";
import { AccountModel, deviceRevoked, usagePercent } from "../model/account";
import { useStore } from "../model/useStore";
import { sizeForAccount } from "../lib/format";
import { Banner, Empty, ListHead, Sub, Time } from "./common";

export function AccountView({ app }: { app: AppModel }) {
  const model = useMemo(() => new AccountModel(app.api, app.dialogs), [app]);
  const state = useStore(model.store);
  useEffect(() => {
    void model.load();
  }, [model]);

  const { loading, acting, usage, devices } = state;
  const changingPassword = acting !== null && "password" in acting;
  const actingOn = acting !== null && "device" in acting ? acting.device : null;
  const percent = usage ? usagePercent(usage) : 0;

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
      <div class="toolbar">
        <span class="muted">查看容量和当前账户登录过的设备。</span>
        <button
          type="button"
          disabled={loading || acting !== null}
          onClick={() => void model.load()}
        >
          {loading ? "刷新中…" : "刷新"}
        </button>
      </div>

      <div class="cards">
        <section class="panel">
          <div class="eyebrow">存储空间</div>
          <h2>
            {usage
              ? `${sizeForAccount(usage.used_bytes)} / ${sizeForAccount(usage.quota_bytes)}`
              : "正在读取…"}
          </h2>
          {usage && (
            <Sub muted>
              更新于 <Time value={usage.updated_at} />
            </Sub>
          )}
          <div
            class="bar"
            role="progressbar"
            aria-label="存储空间使用比例"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(percent)}
          >
            <div class="bar-fill" style={{ width: `${percent}%` }} />
          </div>
          <div class="tiles small-tiles">
            <div class="tile">
              <div class="tile-label">可用</div>
              <div class="tile-value">
                {usage ? sizeForAccount(usage.available_bytes) : "—"}
              </div>
            </div>
            <div class="tile">
              <div class="tile-label">上传预留</div>
              <div class="tile-value">
                {usage ? sizeForAccount(usage.reserved_bytes) : "—"}
              </div>
            </div>
            <div class="tile">
              <div class="tile-label">历史版本</div>
              <div class="tile-value">
                {usage ? sizeForAccount(usage.version_bytes) : "—"}
              </div>
            </div>
          </div>
          <p class="note">回收站和仍被历史版本引用的内容也会占用空间。</p>
        </section>

        <section class="panel">
          <div class="eyebrow">登录安全</div>
          <h2>修改密码</h2>
          <p class="note">
            密码为 12～128 个字符、最多 512
            字节，不能包含控制字符。成功后保留本机会话并撤销其他会话。
          </p>
          <form
            class="stack"
            onSubmit={(e) => {
              e.preventDefault();
              void model.changePassword();
            }}
          >
            <label class="field">
              <span>当前密码</span>
              <input
                type="password"
                required
                autocomplete="current-password"
                value={state.currentPassword}
                onInput={(e) =>
                  model.store.set({ currentPassword: e.currentTarget.value })
                }
              />
            </label>
            <label class="field">
              <span>新密码</span>
              <input
                type="password"
                required
                autocomplete="new-password"
                value={state.newPassword}
                onInput={(e) =>
                  model.store.set({ newPassword: e.currentTarget.value })
                }
              />
            </label>
            <label class="field">
              <span>确认新密码</span>
              <input
                type="password"
                required
                autocomplete="new-password"
                value={state.confirmPassword}
                onInput={(e) =>
                  model.store.set({ confirmPassword: e.currentTarget.value })
                }
              />
            </label>
            <button type="submit" class="primary" disabled={acting !== null}>
              {changingPassword ? "修改中…" : "修改密码"}
            </button>
          </form>
        </section>
      </div>

      <section class="panel">
        <div class="list cols-devices" role="table">
          <ListHead columns={["设备", "最近活动", "会话", "操作"]} />
          {devices.length === 0 && !loading && <Empty>没有设备记录</Empty>}
          {devices.map((device) => {
            const revoked = deviceRevoked(device);
            return (
              <div
                class={revoked ? "row inactive" : "row"}
                role="row"
                key={device.id}
              >
                <div class="cell">
                  <div>
                    <span class="name-text">{device.name}</span>
                    {device.current && <span class="tag">本机</span>}
                  </div>
                  <Sub muted>
                    {device.platform ?? ""} · 客户端{" "}
                    {device.app_version || "未知"}
                  </Sub>
                </div>
                <div class="cell">
                  <Time value={device.last_seen_at} />
                  <Sub muted>
                    登记于 <Time value={device.created_at} />
                  </Sub>
                </div>
                <div class="cell">
                  {revoked ? (
                    <>
                      <div>已撤销</div>
                      <Sub muted>
                        <Time value={device.revoked_at} />
                      </Sub>
                    </>
                  ) : (
                    <>
                      <div>{device.active_session_count} 个活动会话</div>
                      <Sub muted>
                        {device.current ? "当前使用中的设备" : "可远程撤销"}
                      </Sub>
                    </>
                  )}
                </div>
                <div class="cell actions">
                  <button
                    type="button"
                    class="small"
                    disabled={revoked || acting !== null}
                    onClick={() => void model.renameDevice(device)}
                  >
                    改名
                  </button>
                  <button
                    type="button"
                    class="small danger"
                    disabled={device.current || revoked || acting !== null}
                    title={
                      device.current
                        ? "请使用退出登录结束当前设备会话"
                        : undefined
                    }
                    onClick={() => void model.revokeDevice(device)}
                  >
                    {actingOn === device.id ? "处理中…" : "撤销"}
                  </button>
                </div>
              </div>
            );
          })}
          {state.cursor && (
            <div class="more">
              <button
                type="button"
                disabled={loading}
                onClick={() => void model.moreDevices()}
              >
                {loading ? "加载中…" : "加载更多设备"}
              </button>
            </div>
          )}
        </div>
      </section>
    </div>
  );
}
