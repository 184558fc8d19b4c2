import type { AppModel, AppState } from "../model/app";
import { versionSize } from "../lib/format";
import { Time, useReveal } from "./common";

export function VersionPanel({
  app,
  state,
}: {
  app: AppModel;
  state: AppState;
}) {
  const node = state.versionNode;
  // Revealed on opening and again once the first page of versions has made it taller.
  const ref = useReveal<HTMLElement>(
    node ? `${node.id}:${state.versions.length > 0}` : null,
  );
  if (!node) return null;
  const { busy } = state;
  return (
    <section class="panel version-panel" aria-label="历史版本" ref={ref}>
      <div class="panel-head">
        <h2>{node.name} · 历史版本</h2>
        <button
          type="button"
          class="link-button"
          onClick={() => app.closeVersions()}
        >
          关闭
        </button>
      </div>
      {state.versions.map((version) => (
        <div class="version-row" key={version.id}>
          <div class="version-title">
            版本 {version.version_number}
            {version.current && " · 当前"}
          </div>
          <div class="muted">
            {versionSize(version.size_bytes)} ·{" "}
            <Time value={version.created_at} />
          </div>
          <div class="actions">
            <button
              type="button"
              class="small"
              disabled={busy}
              onClick={() => void app.downloadVersion(version)}
            >
              下载
            </button>
            <button
              type="button"
              class="small"
              disabled={busy || version.current}
              onClick={() => void app.restoreVersion(version)}
            >
              恢复
            </button>
          </div>
        </div>
      ))}
      {state.versionsCursor && (
        <div class="more">
          <button
            type="button"
            disabled={busy}
            onClick={() => void app.moreVersions()}
          >
            加载更多版本
          </button>
        </div>
      )}
    </section>
  );
}
