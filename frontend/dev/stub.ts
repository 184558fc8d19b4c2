// Stand-in for the desktop bridge while running `vite dev`; never part of the built page.
// Holds a tiny in-memory cloud so every screen can be clicked through in a browser.

export {};

type Handler = (...values: unknown[]) => void;

const now = () => new Date().toISOString();
const later = (days: number) =>
  new Date(Date.now() + days * 86400_000).toISOString();
let seq = 100;
const uuid = () => `00000000-0000-4000-8000-${String(++seq).padStart(12, "0")}`;

interface StubNode {
  id: string;
  parent_id: string;
  kind: string;
  name: string;
  current_version_id: string;
  updated_at: string;
  lock_version: number;
}

const ROOT = "00000000-0000-4000-8000-000000000001";
const nodes: StubNode[] = [
  {
    id: ROOT,
    parent_id: "",
    kind: "directory",
    name: "",
    current_version_id: "",
    updated_at: now(),
    lock_version: 1,
  },
];
function add(parent: string, kind: string, name: string): StubNode {
  const node = {
    id: uuid(),
    parent_id: parent,
    kind,
    name,
    current_version_id: uuid(),
    updated_at: now(),
    lock_version: 1,
  };
  nodes.push(node);
  return node;
}
const docs = add(ROOT, "directory", "文档");
add(docs.id, "file", "季度报告.pdf");
add(ROOT, "directory", "照片");
add(ROOT, "file", "notes.txt");

let loggedIn = false;
let role = "admin";
const handlers = new Map<string, Handler>();
const page = <T>(data: T[]) => ({
  data,
  page: { next_cursor: "", has_more: false },
});

const status = () => ({
  server: loggedIn ? "http://127.0.0.1:8080" : "",
  user_id: loggedIn ? "00000000-0000-4000-8000-0000000000aa" : "",
  device_id: "",
  user_role: loggedIn ? role : "",
  sync_root: "",
  remote_sync_root_id: "",
  remote_sync_root_name: "",
  sync_configured: false,
  legacy_sync_pending: false,
  warning: "",
  attention_count: 0,
  pending_operations: 0,
  pending_transfers: 0,
  sync_running: false,
  sync_message: "",
  logged_in: loggedIn,
  sync: { status: "uninitialized", received_sequence: 0, applied_sequence: 0 },
});

const methods: Record<string, (...args: any[]) => unknown> = {
  Status: () => status(),
  Login: () => ((loggedIn = true), status()),
  Logout: () => void (loggedIn = false),
  Register: () => undefined,
  CompletePasswordSetup: () => undefined,
  Root: () => nodes[0],
  ListNodes: (id: string) => page(nodes.filter((n) => n.parent_id === id)),
  Search: (name: string) =>
    page(nodes.filter((n) => n.name && n.name.includes(name))),
  CreateDirectory: (parent: string, name: string) =>
    void add(parent, "directory", name),
  RenameNode: (id: string, _lv: number, name: string) => {
    const n = nodes.find((x) => x.id === id);
    if (n) n.name = name;
  },
  Recent: () =>
    page(nodes.slice(1).map((node) => ({ node, accessed_at: now() }))),
  Favorites: () => page([]),
  Trash: () => page([]),
  Conflicts: () => page([]),
  Shares: () => page([]),
  Versions: () =>
    page([
      {
        id: uuid(),
        version_number: 1,
        size_bytes: 2048,
        created_at: now(),
        current: true,
      },
    ]),
  CreateShare: () => ({
    url: "http://127.0.0.1:8080/share/abc",
    expires_at: later(7),
  }),
  StorageUsage: () => ({
    quota_bytes: 10 * 1024 ** 3,
    used_bytes: 3 * 1024 ** 3,
    reserved_bytes: 0,
    available_bytes: 7 * 1024 ** 3,
    version_bytes: 1024 ** 2,
    updated_at: now(),
  }),
  Devices: () =>
    page([
      {
        id: uuid(),
        name: "Linux Desktop",
        platform: "linux",
        app_version: "0.1.0",
        last_seen_at: now(),
        revoked_at: null,
        created_at: now(),
        lock_version: 1,
        active_session_count: 1,
        current: true,
      },
    ]),
  AdminUsers: () =>
    page([
      {
        id: "00000000-0000-4000-8000-0000000000aa",
        email: "admin@example.com",
        role,
        status: "active",
        quota_bytes: 10 * 1024 ** 3,
        used_bytes: 1024,
        reserved_bytes: 0,
        active_session_count: 1,
        created_at: now(),
        lock_version: 1,
      },
    ]),
};

window.tarnwell = {
  call(name: string, ...args: unknown[]) {
    const method = methods[name];
    if (!method) return Promise.reject(new Error(`unknown method ${name}`));
    return new Promise((resolve) =>
      setTimeout(() => resolve(method(...args)), 150),
    );
  },
  on(event: string, handler: Handler) {
    handlers.set(event, handler);
  },
  off(event: string) {
    handlers.delete(event);
  },
  setClipboard: () => Promise.resolve(),
};
