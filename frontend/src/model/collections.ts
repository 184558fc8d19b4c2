// The collections screen: recent files and favourites.

import type { Api } from "../bridge";
import { errorText } from "../lib/errors";
import type { CloudNode, CollectionEntry, Page } from "../types";
import { Store } from "./store";

export type CollectionTab = "recent" | "favorites";

export interface CollectionsState {
  tab: CollectionTab;
  loading: boolean;
  error: string;
  notice: string;
  entries: CollectionEntry[];
  cursor: string;
}

export class CollectionsModel {
  readonly store = new Store<CollectionsState>({
    tab: "recent",
    loading: false,
    error: "",
    notice: "",
    entries: [],
    cursor: "",
  });

  constructor(private readonly api: Api) {}

  get state(): CollectionsState {
    return this.store.state;
  }

  private async run(action: () => Promise<void>): Promise<void> {
    this.store.set({ loading: true, error: "" });
    try {
      await action();
    } catch (err) {
      this.store.set({ error: errorText(err) });
    } finally {
      this.store.set({ loading: false });
    }
  }

  private fetch(cursor: string): Promise<Page<CollectionEntry>> {
    return this.state.tab === "recent"
      ? this.api.Recent(cursor)
      : this.api.Favorites(cursor);
  }

  async load(): Promise<void> {
    await this.run(async () => {
      const tab = this.state.tab;
      const page = await this.fetch("");
      if (this.state.tab !== tab) return;
      this.store.set({
        entries: page?.data ?? [],
        cursor: page?.page?.next_cursor ?? "",
      });
    });
  }

  async showTab(tab: CollectionTab): Promise<void> {
    this.store.set({ tab, entries: [], cursor: "" });
    await this.load();
  }

  async more(): Promise<void> {
    const cursor = this.state.cursor;
    if (!cursor) return;
    await this.run(async () => {
      const page = await this.fetch(cursor);
      this.store.set({
        entries: [...this.state.entries, ...(page?.data ?? [])],
        cursor: page?.page?.next_cursor ?? "",
      });
    });
  }

  async setFavorite(node: CloudNode, favorite: boolean): Promise<void> {
    await this.run(async () => {
      await this.api.SetFavorite(node.id, favorite);
      if (favorite) {
        this.store.set({ notice: `已收藏“${node.name}”` });
      } else {
        this.store.set({
          entries: this.state.entries.filter(
            (entry) => entry.node.id !== node.id,
          ),
          notice: `已取消收藏“${node.name}”`,
        });
      }
    });
  }
}
