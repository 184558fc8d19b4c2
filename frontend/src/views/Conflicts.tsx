import type { AppModel, AppState } from "../model/app";
import { Empty, ListHead, Time } from "./common";

export function ConflictsView({
  app,
  state,
}: {
  app: AppModel;
  state: AppState;
}) {
  const { busy, conflicts } = state;
  return (
    <div class="view">
      <div class="list cols-conflicts" role="table">
        <ListHead columns={["冲突 ID", "发生时间", "操作"]} />
        {conflicts.length === 0 && <Empty>没有待处理冲突</Empty>}
        {conflicts.map((conflict) => (
          <div class="row" role="row" key={conflict.id}>
            <div class="cell mono">
              {conflict.id.slice(0, 8)} · 副本{" "}
              {(conflict.conflict_node_id ?? "").slice(0, 8)}
            </div>
            <div class="cell muted">
              <Time value={conflict.created_at} />
            </div>
            <div class="cell actions">
              <button
                type="button"
                class="small"
                disabled={busy}
                onClick={() => void app.resolveConflict(conflict, "keep_both")}
              >
                保留两份
              </button>
              <button
                type="button"
                class="small"
                disabled={busy}
                onClick={() =>
                  void app.resolveConflict(conflict, "use_incoming")
                }
              >
                使用传入版本
              </button>
            </div>
          </div>
        ))}
        {state.conflictsCursor && (
          <div class="more">
            <button
              type="button"
              disabled={busy}
              onClick={() => void app.moreConflicts()}
            >
              加载更多冲突
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
