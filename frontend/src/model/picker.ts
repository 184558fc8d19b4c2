// The destination picker for moving or copying one node.

import type { Api } from "../bridge";
import { errorText } from "../lib/errors";
import { pickerEntries, targetProblem, type PickerEntry } from "../lib/picker";
import { folderName } from "../lib/trail";
import type { CloudNode } from "../types";
import type { AppModel } from "./app";
import { Store } from "./store";

export interface PickerState {
  folder: CloudNode | null;
  trail: CloudNode[];
  entries: PickerEntry[];
  cursor: string;
  loading: boolean;
  error: string;
}

export class PickerModel {
  readonly store = new Store<PickerState>({
    folder: null,
    trail: [],
    entries: [],
    cursor: "",
    loading: false,
    error: "",
  });

  constructor(
    private readonly app: AppModel,
    private readonly api: Api,
    readonly source: CloudNode,
  ) {}

  get state(): PickerState {
    return this.store.state;
  }

  private async list(
    folder: CloudNode,
    cursor: string,
    append: boolean,
  ): Promise<void> {
    this.store.set({ loading: true, error: "" });
    try {
      const page = await this.api.ListNodes(folder.id, cursor);
      const entries = pickerEntries(page?.data ?? [], this.source);
      this.store.set({
        entries: append ? [...this.state.entries, ...entries] : entries,
        cursor: page?.page?.next_cursor ?? "",
      });
    } catch (err) {
      this.store.set({ error: errorText(err) });
    } finally {
      this.store.set({ loading: false });
    }
  }

  /** Lists the root when the dialog opens. */
  async openRoot(): Promise<void> {
    const root = this.app.state.root;
    if (root) await this.open(root, []);
  }

  async open(folder: CloudNode, trail: CloudNode[]): Promise<void> {
    // The source directory can never be entered, so nothing below it is reachable.
    if (folder.id === this.source.id) return;
    this.store.set({ folder, trail, entries: [], cursor: "" });
    await this.list(folder, "", false);
  }

  async enter(entry: PickerEntry): Promise<void> {
    if (entry.disabled) return;
    const { folder, trail } = this.state;
    await this.open(entry.node, folder ? [...trail, folder] : trail);
  }

  async more(): Promise<void> {
    const { folder, cursor } = this.state;
    if (folder && cursor) await this.list(folder, cursor, true);
  }

  problem(): string | null {
    return targetProblem(this.source, this.state.folder);
  }

  targetName(): string {
    return folderName(this.state.folder, this.app.state.root);
  }

  async confirm(): Promise<void> {
    const folder = this.state.folder;
    if (!folder || this.state.loading || this.problem() !== null) return;
    await this.app.completeTransfer(folder, this.targetName());
  }
}
