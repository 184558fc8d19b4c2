// Formatting of times, sizes, quotas and transfer progress.

import type { TransferProgress } from "../types";

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

/** Local date and time of an RFC 3339 text; "—" when empty or missing. */
export function formatTime(
  text: string | null | undefined,
  locale?: string,
): string {
  if (!text) return "—";
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return date.toLocaleString(locale);
}

function unit(value: number, digits: number, name: string): string {
  return `${value.toFixed(digits)} ${name}`;
}

/** Sizes in the sync scope preview. */
export function sizeForPreview(bytes: number): string {
  if (bytes < KIB) return `${Math.trunc(bytes)} B`;
  if (bytes < MIB) return unit(bytes / KIB, 1, "KiB");
  if (bytes < GIB) return unit(bytes / MIB, 1, "MiB");
  return unit(bytes / GIB, 1, "GiB");
}

/** Sizes on the account screen. */
export function sizeForAccount(bytes: number): string {
  if (bytes < KIB) return `${Math.trunc(bytes)} B`;
  if (bytes < MIB) return unit(bytes / KIB, 1, "KiB");
  if (bytes < GIB) return unit(bytes / MIB, 1, "MiB");
  return unit(bytes / GIB, 2, "GiB");
}

/** Sizes on the administration screen: never below KiB. */
export function sizeForAdmin(bytes: number): string {
  if (bytes < MIB) return unit(bytes / KIB, 1, "KiB");
  if (bytes < GIB) return unit(bytes / MIB, 1, "MiB");
  return unit(bytes / GIB, 2, "GiB");
}

/** Size of a file version, always in KiB. */
export function versionSize(bytes: number): string {
  return unit(bytes / KIB, 1, "KiB");
}

/** A quota in GiB: whole numbers without decimals, otherwise up to three decimals. */
export function quotaInGiB(bytes: number): string {
  const gib = bytes / GIB;
  if (Number.isInteger(gib)) return String(gib);
  const fixed = gib.toFixed(3).replace(/0+$/, "").replace(/\.$/, "");
  return fixed === "-0" ? "0" : fixed;
}

/** Sidebar line for one progress event, such as "a.txt: 50%". */
export function progressText(progress: TransferProgress): string {
  const percent =
    progress.total === 0
      ? 100
      : Math.round((progress.done / progress.total) * 100);
  return `${progress.name}: ${percent}%`;
}

function asNumber(value: unknown): number {
  const n = typeof value === "number" ? value : Number(value);
  return Number.isFinite(n) ? n : 0;
}

function pick(record: Record<string, unknown>, keys: string[]): unknown {
  for (const key of keys) {
    if (key in record) return record[key];
  }
  return undefined;
}

/**
 * Reads a "transfer-progress" payload: the four values (identifier, file name, bytes done,
 * total bytes) either in that order as a list or as an object keyed by name.
 */
export function parseProgress(payload: unknown): TransferProgress | null {
  if (Array.isArray(payload)) {
    if (payload.length < 4) return null;
    return {
      id: String(payload[0] ?? ""),
      name: String(payload[1] ?? ""),
      done: asNumber(payload[2]),
      total: asNumber(payload[3]),
    };
  }
  if (typeof payload !== "object" || payload === null) return null;
  const record = payload as Record<string, unknown>;
  const name = pick(record, ["name", "file_name", "filename"]);
  const total = pick(record, ["total", "total_bytes", "size", "size_bytes"]);
  if (name === undefined || total === undefined) return null;
  return {
    id: String(pick(record, ["id", "transfer_id"]) ?? ""),
    name: String(name),
    done: asNumber(
      pick(record, ["done", "bytes_done", "completed_bytes", "completed"]),
    ),
    total: asNumber(total),
  };
}
