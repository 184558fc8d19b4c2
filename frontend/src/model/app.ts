// Actions of the signed-in screens: cloud browser, versions, trash, conflicts, shares and sync.

import { formatTime } from "../lib/format";
import { newFolderAnswer, renameAnswer } from "../lib/checks";
import { childTrail } from "../lib/trail";
import { scopeConfirmText, syncDoneNotice } from "../lib/status";
import type { TransferKind } from "../lib/picker";
import type {
  CloudNode,
  Conflict,
  Page,
  Share,
  TrashEntry,
  Version,
} from "../types";
import { AppCore, dropPaths, items, nextCursor } from "./core";

export * from "./core";

export class AppModel extends AppCore {
  // ---- cloud browser ----

  async openCrumb(node: CloudNode, trail: CloudNode[]): Promise<void> {
    await this.guard(() => this.openDirectory(node, trail));
  }

  /** A directory row opens the directory; a file row opens its versions. */
  async openEntry(node: CloudNode): Promise<void> {
    if (node.kind === "directory") {
      const { trail, current } = this.state;
      await this.guard(() =>
        this.openDirectory(node, childTrail(trail, current)),
      );
    } else {
      await this.openVersions(node);
    }
  }

  toggleSelected(id: string, selected: boolean): void {
    const rest = this.state.selected.filter((s) => s !== id);
    this.set({ selected: selected ? [...rest, id] : rest });
  }

  async batchTrash(): Promise<void> {
    const { selected, nodes } = this.state;
    if (selected.length === 0) return;
    if (!this.dialogs.confirm(`将所选 ${selected.length} 项移入回收站？`))
      return;
    const chosen = nodes
      .filter((node) => selected.includes(node.id))
      .map((node) => ({ id: node.id, lock_version: node.lock_version }));
    await this.guard(async () => {
      await this.api.BatchTrash(chosen);
      await this.reopenCurrent();
    });
  }

  async newFolder(): Promise<void> {
    const current = this.state.current;
    if (!current) return;
    const name = newFolderAnswer(this.dialogs.prompt("新文件夹名称"));
    if (name === null) return;
    await this.plainAction(() => this.api.CreateDirectory(current.id, name));
  }

  async upload(): Promise<void> {
    const current = this.state.current;
    if (!current) return;
    await this.guard(async () => {
      await this.api.PickAndUpload(current.id);
      await this.reopenCurrent();
    });
  }

  async filesDropped(payload: unknown): Promise<void> {
    const paths = dropPaths(payload);
    const current = this.state.current;
    if (!current || paths.length === 0) return;
    await this.guard(async () => {
      await this.api.UploadPaths(current.id, paths);
      this.set({ notice: `${paths.length} 个文件已加入传输队列` });
      await this.reopenCurrent();
    });
  }

  async rename(node: CloudNode): Promise<void> {
    const name = renameAnswer(
      this.dialogs.prompt("重命名", node.name),
      node.name,
    );
    if (name === null) return;
    await this.plainAction(() =>
      this.api.RenameNode(node.id, node.lock_version, name),
    );
  }

  openTransfer(kind: TransferKind, source: CloudNode): void {
    this.set({ error: "", transfer: { kind, source } });
  }

  closeTransfer(): void {
    this.set({ transfer: null });
  }

  /** Moves or copies the picker's source into target; true when it worked. */
  async completeTransfer(
    target: CloudNode,
    targetName: string,
  ): Promise<boolean> {
    const request = this.state.transfer;
    if (!request) return false;
    const { kind, source } = request;
    return this.guard(async () => {
      if (kind === "move")
        await this.api.MoveNode(source.id, source.lock_version, target.id);
      else await this.api.CopyNode(source.id, target.id);
      const verb = kind === "move" ? "移动" : "复制";
      this.set({
        transfer: null,
        notice: `“${source.name}”已${verb}到“${targetName || "根目录"}”`,
      });
      if (this.state.view === "search") await this.runSearch();
      else await this.reopenCurrent();
    });
  }

  async favorite(node: CloudNode): Promise<void> {
    await this.guard(async () => {
      await this.api.SetFavorite(node.id, true);
      this.set({ notice: `已收藏“${node.name}”` });
    });
  }

  openShare(node: CloudNode): void {
    this.set({ error: "", shareTarget: node });
  }

  closeShare(): void {
    this.set({ shareTarget: null });
  }

  async download(node: CloudNode): Promise<void> {
    await this.guard(() => this.api.DownloadNode(node.id));
  }

  async trashNode(node: CloudNode): Promise<void> {
    if (!this.dialogs.confirm(`将“${node.name}”移入回收站？`)) return;
    await this.plainAction(() => this.api.TrashNode(node.id));
  }

  async loadMore(): Promise<void> {
    const { view, searchText, cursor, current } = this.state;
    if (!cursor) return;
    await this.guard(async () => {
      const same = this.listTicket(false);
      let page: Page<CloudNode>;
      if (view === "search") page = await this.api.Search(searchText, cursor);
      else if (current) page = await this.api.ListNodes(current.id, cursor);
      else return;
      // The next page of a list that has since been replaced belongs to nothing shown.
      if (!same()) return;
      this.set({
        nodes: [...this.state.nodes, ...items(page)],
        cursor: nextCursor(page),
      });
    });
  }

  private async runSearch(): Promise<void> {
    const current = this.listTicket(true);
    const page = await this.api.Search(this.state.searchText, "");
    if (!current()) return;
    this.set({
      nodes: items(page),
      cursor: nextCursor(page),
      view: "search",
      selected: [],
    });
  }

  async search(): Promise<void> {
    if (this.state.searchText.trim() === "") return;
    await this.guard(() => this.runSearch());
  }

  // ---- version panel ----

  async openVersions(node: CloudNode): Promise<void> {
    await this.guard(async () => {
      this.set({
        versionNode: node,
        versionBase: node.current_version_id ?? "",
        versions: [],
        versionsCursor: "",
      });
      const page = await this.api.Versions(node.id, "");
      this.set({ versions: items(page), versionsCursor: nextCursor(page) });
    });
  }

  closeVersions(): void {
    this.set(this.closedVersionPanel());
  }

  async moreVersions(): Promise<void> {
    const { versionNode, versionsCursor } = this.state;
    if (!versionNode || !versionsCursor) return;
    await this.guard(async () => {
      const page = await this.api.Versions(versionNode.id, versionsCursor);
      this.set({
        versions: [...this.state.versions, ...items(page)],
        versionsCursor: nextCursor(page),
      });
    });
  }

  async downloadVersion(version: Version): Promise<void> {
    const node = this.state.versionNode;
    if (!node) return;
    await this.guard(() =>
      version.current
        ? this.api.DownloadNode(node.id)
        : this.api.DownloadVersion(node.id, version.id, version.version_number),
    );
  }

  async restoreVersion(version: Version): Promise<void> {
    const { versionNode: node, versionBase } = this.state;
    if (!node || version.current) return;
    if (!this.dialogs.confirm("恢复为新版本？")) return;
    await this.plainAction(() =>
      this.api.RestoreVersion(node.id, version.id, versionBase),
    );
  }
  async restoreTrashed(entry: TrashEntry): Promise<void> {
    await this.plainAction(() => this.api.RestoreNode(entry.id));
  }

  async purge(entry: TrashEntry): Promise<void> {
    const when = formatTime(entry.purge_after);
    const question = `永久清理“${entry.name}”？登记后将无法恢复，并在 ${when} 到期执行。`;
    if (!this.dialogs.confirm(question)) return;
    await this.guard(async () => {
      const op = await this.api.PurgeNode(entry.id);
      await this.reloadTrash();
      const state = op.status === "pending" ? "等待到期" : op.status;
      this.set({
        notice: `“${entry.name}”已登记永久清理（${state}，操作 ${(op.id ?? "").slice(0, 8)}）`,
      });
    });
  }

  async moreTrash(): Promise<void> {
    const cursor = this.state.trashCursor;
    if (!cursor) return;
    await this.guard(async () => {
      const page = await this.api.Trash(cursor);
      this.set({
        trash: [...this.state.trash, ...items(page)],
        trashCursor: nextCursor(page),
      });
    });
  }

  async resolveConflict(
    conflict: Conflict,
    choice: "keep_both" | "use_incoming",
  ): Promise<void> {
    if (
      choice === "use_incoming" &&
      !this.dialogs.confirm("将传入内容恢复为原文件的新版本？")
    ) {
      return;
    }
    await this.plainAction(() =>
      this.api.ResolveConflict(
        conflict.id,
        choice,
        conflict.server_version_id ?? "",
        "",
      ),
    );
  }

  async moreConflicts(): Promise<void> {
    const cursor = this.state.conflictsCursor;
    if (!cursor) return;
    await this.guard(async () => {
      const page = await this.api.Conflicts(cursor);
      this.set({
        conflicts: [...this.state.conflicts, ...items(page)],
        conflictsCursor: nextCursor(page),
      });
    });
  }

  // ---- shares ----

  async revokeShare(share: Share): Promise<void> {
    if (
      !this.dialogs.confirm(
        `撤销“${share.name}”的分享？持有链接的人将无法继续访问。`,
      )
    )
      return;
    await this.guard(async () => {
      await this.api.RevokeShare(share.id);
      const page = await this.api.Shares("");
      this.set({
        shares: items(page),
        sharesCursor: nextCursor(page),
        notice: `“${share.name}”的分享已撤销`,
      });
    });
  }

  async moreShares(): Promise<void> {
    const cursor = this.state.sharesCursor;
    if (!cursor) return;
    await this.guard(async () => {
      const page = await this.api.Shares(cursor);
      this.set({
        shares: [...this.state.shares, ...items(page)],
        sharesCursor: nextCursor(page),
      });
    });
  }

  // ---- sync ----

  async setUpScope(directory: CloudNode | null): Promise<void> {
    if (!directory) return;
    await this.guard(async () => {
      if (directory.kind !== "directory")
        throw new Error("云端同步位置必须是目录");
      const preview = await this.api.PrepareSyncScope(directory.id);
      if (!preview.local_root) return;
      if (!this.dialogs.confirm(scopeConfirmText(preview))) return;
      const status = await this.api.ApplySyncScope(
        preview.local_root,
        preview.remote_root_id,
      );
      this.setStatus(status);
      this.showView("sync");
      this.set({ notice: "同步范围已建立，只会同步所选云端目录" });
    });
  }

  async syncAction(
    method:
      | "SyncNow"
      | "PauseSync"
      | "ResumeSync"
      | "RebuildSyncIndex"
      | "ResumeTransfers",
  ): Promise<void> {
    const now = method === "SyncNow";
    await this.guard(async () => {
      if (now) {
        this.set({
          syncNowRunning: true,
          notice: "已请求立即同步；首次同步或大文件下载可能需要几分钟",
        });
      }
      try {
        await this.api[method]();
        const status = await this.api.Status();
        this.setStatus(status);
        if (now) this.set({ notice: syncDoneNotice(status) });
      } finally {
        if (now) this.set({ syncNowRunning: false });
      }
    });
  }

  async rebuildIndex(): Promise<void> {
    if (
      !this.dialogs.confirm(
        "重新建立当前同步范围的本地索引？未提交操作会保留。",
      )
    )
      return;
    await this.syncAction("RebuildSyncIndex");
  }

  async stopSync(): Promise<void> {
    if (!this.dialogs.confirm("停止自动同步？本地和云端文件都会保留。")) return;
    await this.guard(async () => {
      await this.api.StopSync();
      this.setStatus(await this.api.Status());
      this.set({ notice: "已停止自动同步，两端文件均已保留" });
    });
  }
}
