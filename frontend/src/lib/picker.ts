// Rules of the destination picker for moving and copying.

import type { CloudNode } from "../types";

export type TransferKind = "move" | "copy";

export function kindVerb(kind: TransferKind): string {
  return kind === "move" ? "移动" : "复制";
}

export interface PickerEntry {
  node: CloudNode;
  /** The source directory itself: shown but cannot be opened, so its descendants stay unreachable. */
  disabled: boolean;
  title: string;
}

/** Directory entries of a listing as the picker shows them. */
export function pickerEntries(
  listed: CloudNode[],
  source: CloudNode,
): PickerEntry[] {
  return listed
    .filter((node) => node.kind === "directory")
    .map((node) =>
      node.id === source.id
        ? {
            node,
            disabled: true,
            title: "不能把目录移动或复制到自身及其子目录",
          }
        : { node, disabled: false, title: `打开 ${node.name}` },
    );
}

/** Why the current folder cannot be the target, or null when it can. */
export function targetProblem(
  source: CloudNode,
  folder: CloudNode | null,
): string | null {
  if (!folder) return null;
  if (folder.id === source.id) return "不能选择来源目录本身";
  if (source.parent_id && folder.id === source.parent_id)
    return "文件已经位于该目录";
  return null;
}

/** Notice after a successful move or copy. */
export function transferNotice(
  kind: TransferKind,
  sourceName: string,
  targetName: string,
): string {
  return `“${sourceName}”已${kindVerb(kind)}到“${targetName || "根目录"}”`;
}
