import { useEffect, useMemo } from "preact/hooks";
import type { AppModel } from "../model/app";
import { CollectionsModel, type CollectionTab } from "../model/collections";
import { useStore } from "../model/useStore";
import { nodeIcon } from "../lib/labels";
import type { CloudNode } from "../types";
import { Banner, Empty, ListHead, Time } from "./common";

const TABS: { tab: CollectionTab; label: string }[] = [
  { tab: "recent", label: "最近访问" },
  { tab: "favorites", label: "收藏" },
];

export function CollectionsView({ app }: { app: AppModel }) {
  const model = useMemo(() => new CollectionsModel(app.api), [app]);
  const state = useStore(model.store);
  useEffect(() => {
    void model.load();
  }, [model]);

  const { tab, loading, entries } = state;
  const open = (node: CloudNode) => {
    if (node.kind === "directory")
      void app.guard(() => app.openDirectory(node, []));
    else void app.openVersions(node);
  };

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
        <div class="tabs" role="tablist">
          {TABS.map((t) => (
            <button
              type="button"
              role="tab"
              key={t.tab}
              aria-selected={tab === t.tab}
              class={tab === t.tab ? "tab active" : "tab"}
              onClick={() => void model.showTab(t.tab)}
            >
              {t.label}
            </button>
          ))}
        </div>
        <button
          type="button"
          disabled={loading}
          onClick={() => void model.load()}
        >
          刷新
        </button>
      </div>
      <div class="list cols-collections" role="table">
        <ListHead
          columns={[
            "名称",
            tab === "recent" ? "最近访问" : "收藏时间",
            "修改时间",
            "操作",
          ]}
        />
        {entries.length === 0 && !loading && (
          <Empty>
            {tab === "recent" ? "还没有最近访问记录" : "还没有收藏文件"}
          </Empty>
        )}
        {entries.map((entry) => {
          const node = entry.node;
          const isDir = node.kind === "directory";
          return (
            <div class="row" role="row" key={node.id}>
              <div class="cell name-cell">
                <button
                  type="button"
                  class="name-button"
                  title={node.name}
                  onClick={() => open(node)}
                >
                  <span class="icon" aria-hidden="true">
                    {nodeIcon(node.kind)}
                  </span>
                  <span class="name-text">{node.name}</span>
                </button>
              </div>
              <div class="cell muted">
                <Time value={entry.accessed_at || entry.favorited_at} />
              </div>
              <div class="cell muted">
                <Time value={node.updated_at} />
              </div>
              <div class="cell actions">
                {isDir && (
                  <button
                    type="button"
                    class="small"
                    onClick={() => open(node)}
                  >
                    打开
                  </button>
                )}
                {!isDir && (
                  <button
                    type="button"
                    class="small"
                    onClick={() => void app.openVersions(node)}
                  >
                    版本
                  </button>
                )}
                {!isDir && (
                  <button
                    type="button"
                    class="small"
                    onClick={() => void app.download(node)}
                  >
                    下载
                  </button>
                )}
                <button
                  type="button"
                  class="small"
                  onClick={() => app.openShare(node)}
                >
                  分享
                </button>
                {tab === "recent" ? (
                  <button
                    type="button"
                    class="small"
                    disabled={loading}
                    onClick={() => void model.setFavorite(node, true)}
                  >
                    收藏
                  </button>
                ) : (
                  <button
                    type="button"
                    class="small"
                    disabled={loading}
                    onClick={() => void model.setFavorite(node, false)}
                  >
                    取消收藏
                  </button>
                )}
              </div>
            </div>
          );
        })}
        {state.cursor && (
          <div class="more">
            <button
              type="button"
              disabled={loading}
              onClick={() => void model.more()}
            >
              加载更多
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
