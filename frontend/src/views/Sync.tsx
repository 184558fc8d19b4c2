import type { AppModel, AppState } from "../model/app";
import type { AppStatus } from "../types";
import { Banner } from "./common";

interface Props {
  app: AppModel;
  state: AppState;
  status: AppStatus;
}

function Tile(props: { label: string; value: string; title?: string }) {
  return (
    <div class="tile">
      <div class="tile-label">{props.label}</div>
      <div class="tile-value" title={props.title}>
        {props.value}
      </div>
    </div>
  );
}

export function SyncView({ app, state, status }: Props) {
  const { busy } = state;
  const sync = status.sync ?? {};
  const paused = sync.status === "paused";
  const running = state.syncNowRunning || status.sync_running;
  return (
    <div class="view">
      {status.legacy_sync_pending && (
        <Banner
          kind="warning"
          text="旧版曾同步整个云盘，现已安全暂停。请到“云盘”进入目标目录，再选择“同步此目录”。"
        />
      )}
      {status.sync_configured ? (
        <>
          <div class="tiles">
            <Tile label="云端同步目录" value={status.remote_sync_root_name} />
            <Tile
              label="本地同步目录"
              value={status.sync_root}
              title={status.sync_root}
            />
            <Tile label="同步状态" value={sync.status ?? ""} />
            <Tile
              label="事件位置"
              value={`已接收 ${sync.received_sequence ?? 0} · 已应用 ${sync.applied_sequence ?? 0}`}
            />
          </div>
          <p class="note">
            只有这两个目录中的内容会自动双向同步。其他云盘文件只在手动下载时保存到电脑。
          </p>
          <div class="toolbar">
            <button
              type="button"
              disabled={busy}
              onClick={() =>
                void app.syncAction(paused ? "ResumeSync" : "PauseSync")
              }
            >
              {paused ? "继续同步" : "暂停同步"}
            </button>
            <button
              type="button"
              class="primary"
              disabled={busy || status.sync_running}
              onClick={() => void app.syncAction("SyncNow")}
            >
              {running ? "同步中…" : "立即同步"}
            </button>
            {status.attention_count > 0 && (
              <button
                type="button"
                disabled={busy}
                onClick={() => void app.syncAction("ResumeTransfers")}
              >
                重试传输
              </button>
            )}
            <button
              type="button"
              disabled={busy}
              onClick={() => void app.rebuildIndex()}
            >
              重建索引
            </button>
            <button
              type="button"
              class="danger"
              disabled={busy}
              onClick={() => void app.stopSync()}
            >
              停止同步
            </button>
          </div>
        </>
      ) : (
        <div class="empty-state">
          <h2>尚未建立同步范围</h2>
          <p>
            云盘文件不会自动下载。请先在云盘中进入需要两台电脑共享的目录，然后点击“同步此目录”。
          </p>
          <button
            type="button"
            class="primary"
            onClick={() => app.showView("files")}
          >
            前往云盘选择
          </button>
        </div>
      )}
    </div>
  );
}
