import { useEffect, useMemo, useRef } from "preact/hooks";
import type { AppModel, AppState, TransferRequest } from "../model/app";
import { PickerModel } from "../model/picker";
import { useStore } from "../model/useStore";
import { kindVerb } from "../lib/picker";
import { Banner } from "./common";
import { Breadcrumbs } from "./Files";

interface Props {
  app: AppModel;
  state: AppState;
  request: TransferRequest;
}

export function PickerDialog({ app, state, request }: Props) {
  const picker = useMemo(
    () => new PickerModel(app, app.api, request.source),
    [app, request],
  );
  const view = useStore(picker.store);
  const dialogRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    // Keyboard users land in the dialog, where Escape closes it.
    dialogRef.current?.focus();
  }, []);
  useEffect(() => {
    void picker.openRoot();
  }, [picker]);

  const verb = kindVerb(request.kind);
  const problem = picker.problem();
  const { busy } = state;
  const { loading, folder } = view;

  return (
    <div
      class="overlay"
      onKeyDown={(e) => {
        if (e.key === "Escape" && !busy) app.closeTransfer();
      }}
    >
      <div
        ref={dialogRef}
        tabIndex={-1}
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="picker-title"
      >
        <div class="dialog-head">
          <div>
            <div class="eyebrow">选择云端目录</div>
            <h2 id="picker-title">
              {verb}“{request.source.name}”
            </h2>
          </div>
          <button
            type="button"
            class="link-button"
            disabled={busy}
            onClick={() => app.closeTransfer()}
          >
            关闭
          </button>
        </div>
        <Breadcrumbs
          root={state.root}
          trail={view.trail}
          current={folder}
          disabled={loading}
          onOpen={(node, trail) => void picker.open(node, trail)}
        />
        <Banner kind="error" text={view.error || state.error} />
        <div class="picker-list">
          {!loading && view.entries.length === 0 && (
            <div class="empty">此目录下没有子目录</div>
          )}
          {view.entries.map((entry) => (
            <button
              type="button"
              key={entry.node.id}
              class="picker-entry"
              disabled={entry.disabled}
              title={entry.title}
              onClick={() => void picker.enter(entry)}
            >
              <span class="icon" aria-hidden="true">
                ▣
              </span>
              <span class="name-text">{entry.node.name}</span>
              {entry.disabled && <small class="muted">来源目录</small>}
            </button>
          ))}
          {view.cursor && (
            <div class="more">
              <button
                type="button"
                disabled={loading}
                onClick={() => void picker.more()}
              >
                加载更多目录
              </button>
            </div>
          )}
        </div>
        <div class="dialog-foot">
          <div class="target">
            <span class="muted">当前目标</span>{" "}
            <strong>{picker.targetName()}</strong>
            {problem && <div class="note">{problem}</div>}
          </div>
          <div class="dialog-buttons">
            <button
              type="button"
              disabled={busy || loading}
              onClick={() => app.closeTransfer()}
            >
              取消
            </button>
            <button
              type="button"
              class="primary"
              disabled={busy || loading || problem !== null || !folder}
              onClick={() => void picker.confirm()}
            >
              {busy ? "处理中…" : `${verb}到这里`}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
