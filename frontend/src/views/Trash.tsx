import type { AppModel, AppState } from "../model/app";
import { nodeIcon } from "../lib/labels";
import { Empty, ListHead, Sub, Time } from "./common";

export function TrashView({ app, state }: { app: AppModel; state: AppState }) {
  const { busy, trash } = state;
  return (
    <div class="view">
      <div class="list cols-trash" role="table">
        <ListHead columns={["名称", "删除与清理时间", "操作"]} />
        {trash.length === 0 && <Empty>回收站为空</Empty>}
        {trash.map((entry) => (
          <div class="row" role="row" key={entry.id}>
            <div class="cell name-cell">
              <span class="icon" aria-hidden="true">
                {nodeIcon(entry.kind)}
              </span>
              <span class="name-text" title={entry.name}>
                {entry.name}
              </span>
            </div>
            <div class="cell">
              <Time value={entry.trashed_at} />
              <Sub muted>
                计划清理：
                <Time value={entry.purge_after} />
              </Sub>
            </div>
            <div class="cell actions">
              <button
                type="button"
                class="small"
                disabled={busy}
                onClick={() => void app.restoreTrashed(entry)}
              >
                恢复
              </button>
              <button
                type="button"
                class="small danger"
                disabled={busy}
                onClick={() => void app.purge(entry)}
              >
                永久清理
              </button>
            </div>
          </div>
        ))}
        {state.trashCursor && (
          <div class="more">
            <button
              type="button"
              disabled={busy}
              onClick={() => void app.moreTrash()}
            >
              加载更多
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
