import type { AppModel, AppState } from "../model/app";
import { attentionBanner, sidebarStatus } from "../lib/status";
import { navEntries, viewTitle } from "../lib/views";
import type { AppStatus } from "../types";
import { Banner } from "./common";
import { FilesView, SearchView } from "./Files";
import { VersionPanel } from "./VersionPanel";
import { PickerDialog } from "./Picker";
import { CollectionsView } from "./Collections";
import { TrashView } from "./Trash";
import { ConflictsView } from "./Conflicts";
import { SyncView } from "./Sync";
import { ShareDialog } from "./ShareDialog";
import { SharesView } from "./Shares";
import { AccountView } from "./Account";
import { AdminView } from "./Admin";

interface Props {
  app: AppModel;
  state: AppState;
  status: AppStatus;
}

function Sidebar({ app, state, status }: Props) {
  const sync = sidebarStatus(status);
  return (
    <aside class="sidebar">
      <div class="brand">
        <div class="brand-mark" aria-hidden="true">
          T
        </div>
        <div>
          <div class="brand-name">Tarnwell</div>
          <div class="brand-sub">你的私人空间</div>
        </div>
      </div>
      <nav class="nav" aria-label="主导航">
        {navEntries(status.user_role).map((entry) => (
          <button
            type="button"
            key={entry.view}
            class={entry.view === state.view ? "nav-item active" : "nav-item"}
            aria-current={entry.view === state.view ? "page" : undefined}
            onClick={() => void app.selectView(entry.view)}
          >
            {entry.label}
          </button>
        ))}
      </nav>
      <div class="sidebar-status" aria-live="polite">
        <div class="status-line">
          <span class="dot" aria-hidden="true" />
          <span class="status-headline">{sync.headline}</span>
        </div>
        <div class="status-small">{sync.detail}</div>
        {sync.pending && <div class="status-small">{sync.pending}</div>}
        <button
          type="button"
          class="sidebar-button"
          disabled={state.busy}
          onClick={() => app.showView("sync")}
        >
          查看同步设置
        </button>
        {state.progress && <div class="progress-text">{state.progress}</div>}
      </div>
    </aside>
  );
}

function Content({ app, state, status }: Props) {
  switch (state.view) {
    case "files":
      return <FilesView app={app} state={state} />;
    case "search":
      return <SearchView app={app} state={state} />;
    case "sync":
      return <SyncView app={app} state={state} status={status} />;
    case "collections":
      return <CollectionsView key={state.viewSeq} app={app} />;
    case "shares":
      return <SharesView app={app} state={state} />;
    case "trash":
      return <TrashView app={app} state={state} />;
    case "conflicts":
      return <ConflictsView app={app} state={state} />;
    case "account":
      return <AccountView key={state.viewSeq} app={app} />;
    case "admin":
      return status.user_role === "admin" ? (
        <AdminView key={state.viewSeq} app={app} ownUserId={status.user_id} />
      ) : null;
  }
}

export function Frame({ app, state, status }: Props) {
  const attention = attentionBanner(status);
  return (
    <div class="frame">
      <Sidebar app={app} state={state} status={status} />
      <main class="main">
        <header class="topbar">
          <div>
            <div class="eyebrow">{status.server}</div>
            <h1>{viewTitle(state.view)}</h1>
          </div>
          <button
            type="button"
            class="secondary"
            onClick={() => void app.logout()}
          >
            退出登录
          </button>
        </header>
        <div class="banners">
          <Banner
            kind="error"
            text={state.error}
            onClose={() => app.set({ error: "" })}
          />
          <Banner kind="warning" text={status.warning} />
          <Banner kind="warning" text={attention ?? ""} />
          <Banner
            kind="notice"
            text={state.notice}
            onClose={() => app.set({ notice: "" })}
          />
        </div>
        <section class="content">
          <Content app={app} state={state} status={status} />
          {state.versionNode && <VersionPanel app={app} state={state} />}
        </section>
      </main>
      {state.transfer && (
        <PickerDialog
          key={`${state.transfer.kind}:${state.transfer.source.id}`}
          app={app}
          state={state}
          request={state.transfer}
        />
      )}
      {state.shareTarget && (
        <ShareDialog
          key={state.shareTarget.id}
          app={app}
          node={state.shareTarget}
        />
      )}
    </div>
  );
}
