import { useState } from "preact/hooks";
import type { AppModel, AppState } from "../model/app";
import { nodeIcon } from "../lib/labels";
import { breadcrumbs } from "../lib/trail";
import type { CloudNode } from "../types";
import { Empty, ListHead, Time } from "./common";

interface Props {
  app: AppModel;
  state: AppState;
}

export function Breadcrumbs(props: {
  root: CloudNode | null;
  trail: CloudNode[];
  current: CloudNode | null;
  disabled: boolean;
  onOpen: (node: CloudNode, trail: CloudNode[]) => void;
}) {
  const crumbs = breadcrumbs(props.root, props.trail, props.current);
  return (
    <nav class="breadcrumbs" aria-label="路径">
      {crumbs.map((crumb, index) => (
        <span class="crumb" key={index}>
          {index > 0 && <span class="crumb-sep">/</span>}
          {crumb.target ? (
            <button
              type="button"
              class="link-button"
              disabled={props.disabled}
              onClick={() =>
                crumb.target &&
                props.onOpen(crumb.target.node, crumb.target.trail)
              }
            >
              {crumb.label}
            </button>
          ) : (
            <strong>{crumb.label}</strong>
          )}
        </span>
      ))}
    </nav>
  );
}

function DropArea() {
  const [active, setActive] = useState(false);
  return (
    <div
      class={active ? "drop-area active" : "drop-area"}
      data-drop-target="upload"
      onDragEnter={() => setActive(true)}
      onDragOver={() => setActive(true)}
      onDragLeave={() => setActive(false)}
      onDrop={() => setActive(false)}
    >
      这里是云盘手动上传区；文件不会自动进入电脑同步目录
    </div>
  );
}

export function FileList({ app, state }: Props) {
  const { nodes, selected, cursor, busy } = state;
  return (
    <div class="list cols-files" role="table">
      <ListHead columns={["名称", "修改时间", "操作"]} />
      {nodes.length === 0 && <Empty>这里还没有文件</Empty>}
      {nodes.map((node) => (
        <div class="row" role="row" key={node.id}>
          <div class="cell name-cell">
            <input
              type="checkbox"
              aria-label={`选择 ${node.name}`}
              checked={selected.includes(node.id)}
              onChange={(e) =>
                app.toggleSelected(node.id, e.currentTarget.checked)
              }
            />
            <button
              type="button"
              class="name-button"
              title={node.name}
              onClick={() => void app.openEntry(node)}
            >
              <span class="icon" aria-hidden="true">
                {nodeIcon(node.kind)}
              </span>
              <span class="name-text">{node.name}</span>
            </button>
          </div>
          <div class="cell muted">
            <Time value={node.updated_at} />
          </div>
          <div class="cell actions">
            <button
              type="button"
              class="small"
              onClick={() => void app.rename(node)}
            >
              重命名
            </button>
            <button
              type="button"
              class="small"
              onClick={() => app.openTransfer("move", node)}
            >
              移动
            </button>
            <button
              type="button"
              class="small"
              onClick={() => app.openTransfer("copy", node)}
            >
              复制
            </button>
            <button
              type="button"
              class="small"
              onClick={() => void app.favorite(node)}
            >
              收藏
            </button>
            <button
              type="button"
              class="small"
              onClick={() => app.openShare(node)}
            >
              分享
            </button>
            <button
              type="button"
              class="small"
              disabled={node.kind !== "file"}
              onClick={() => void app.download(node)}
            >
              下载
            </button>
            <button
              type="button"
              class="small danger"
              onClick={() => void app.trashNode(node)}
            >
              删除
            </button>
          </div>
        </div>
      ))}
      {cursor && (
        <div class="more">
          <button
            type="button"
            disabled={busy}
            onClick={() => void app.loadMore()}
          >
            加载更多
          </button>
        </div>
      )}
    </div>
  );
}

export function FilesView({ app, state }: Props) {
  const { busy, current, selected } = state;
  return (
    <div class="view">
      <Breadcrumbs
        root={state.root}
        trail={state.trail}
        current={current}
        disabled={busy}
        onOpen={(node, trail) => void app.openCrumb(node, trail)}
      />
      <div class="toolbar">
        <button
          type="button"
          disabled={busy || !current}
          onClick={() => void app.setUpScope(current)}
        >
          同步此目录
        </button>
        <button
          type="button"
          disabled={busy || selected.length === 0}
          onClick={() => void app.batchTrash()}
        >
          批量删除
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={() => void app.newFolder()}
        >
          新建文件夹
        </button>
        <button
          type="button"
          class="primary"
          disabled={busy}
          onClick={() => void app.upload()}
        >
          上传文件
        </button>
      </div>
      <DropArea />
      <FileList app={app} state={state} />
    </div>
  );
}

export function SearchView({ app, state }: Props) {
  const blank = state.searchText.trim() === "";
  return (
    <div class="view">
      <form
        class="search-form"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          if (!state.busy && !blank) void app.search();
        }}
      >
        <input
          type="search"
          placeholder="按文件名搜索"
          aria-label="按文件名搜索"
          value={state.searchText}
          onInput={(e) => app.set({ searchText: e.currentTarget.value })}
        />
        <button type="submit" class="primary" disabled={state.busy || blank}>
          搜索
        </button>
      </form>
      <FileList app={app} state={state} />
    </div>
  );
}
