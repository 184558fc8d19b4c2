import type { AppModel, AppState } from "../model/app";
import {
  nodeIcon,
  shareKindLabel,
  sharePasswordLabel,
  shareState,
  shareUsage,
} from "../lib/labels";
import { Empty, ListHead, Sub, Time } from "./common";

export function SharesView({
  app,
  state,
  now = Date.now,
}: {
  app: AppModel;
  state: AppState;
  now?: () => number;
}) {
  const { busy, shares } = state;
  const nowMs = now();
  return (
    <div class="view">
      <div class="list cols-shares" role="table">
        <ListHead columns={["名称与权限", "有效期", "使用情况", "操作"]} />
        {shares.length === 0 && (
          <Empty>还没有分享记录。请在云盘文件的操作中选择“分享”。</Empty>
        )}
        {shares.map((share) => {
          const st = shareState(share, nowMs);
          return (
            <div
              class={st.inactive ? "row inactive" : "row"}
              role="row"
              key={share.id}
            >
              <div class="cell">
                <div class="name-cell">
                  <span class="icon" aria-hidden="true">
                    {nodeIcon(share.kind)}
                  </span>
                  <span class="name-text" title={share.name}>
                    {share.name}
                  </span>
                </div>
                <Sub muted>
                  {shareKindLabel(share.kind)} ·{" "}
                  {sharePasswordLabel(share.has_password)}
                </Sub>
              </div>
              <div class="cell">
                <Time value={share.expires_at} />
                <Sub muted>
                  创建于 <Time value={share.created_at} />
                </Sub>
              </div>
              <div class="cell">
                <span class={st.inactive ? "state muted" : "state active"}>
                  {st.label}
                </span>
                <Sub muted>{shareUsage(share)}</Sub>
              </div>
              <div class="cell actions">
                <button
                  type="button"
                  class="small danger"
                  disabled={Boolean(share.revoked_at) || busy}
                  onClick={() => void app.revokeShare(share)}
                >
                  撤销
                </button>
              </div>
            </div>
          );
        })}
        {state.sharesCursor && (
          <div class="more">
            <button
              type="button"
              disabled={busy}
              onClick={() => void app.moreShares()}
            >
              加载更多
            </button>
          </div>
        )}
      </div>
      <p class="note">
        为保护令牌，历史分享不会再次显示链接；需要新链接时请重新创建分享。
      </p>
    </div>
  );
}
