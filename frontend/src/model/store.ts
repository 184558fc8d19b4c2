// A minimal observable state holder shared by the page's screen models.

export class Store<S extends object> {
  private current: S;
  private readonly listeners = new Set<() => void>();

  constructor(initial: S) {
    this.current = initial;
  }

  get state(): S {
    return this.current;
  }

  set(patch: Partial<S>): void {
    this.current = { ...this.current, ...patch };
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }
}

/** Questions the page asks the user; replaced in tests. */
export interface Dialogs {
  confirm(text: string): boolean;
  prompt(text: string, initial?: string): string | null;
}

export const browserDialogs: Dialogs = {
  confirm: (text) => window.confirm(text),
  prompt: (text, initial) => window.prompt(text, initial ?? ""),
};
