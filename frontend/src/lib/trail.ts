// Breadcrumbs of the cloud browser and the destination picker.

import type { CloudNode } from "../types";

export interface Crumb {
  label: string;
  /** Directory to open and the trail to open it with; null for the current folder's name. */
  target: { node: CloudNode; trail: CloudNode[] } | null;
}

export const ROOT_LABEL = "根目录";

/**
 * Breadcrumbs for a folder: "根目录" (the root with an empty trail), each trail entry after the
 * root (opened with the entries before it), then the current folder's name unless it is the root.
 */
export function breadcrumbs(
  root: CloudNode | null,
  trail: CloudNode[],
  current: CloudNode | null,
): Crumb[] {
  const crumbs: Crumb[] = [];
  crumbs.push({
    label: ROOT_LABEL,
    target: root ? { node: root, trail: [] } : null,
  });
  trail.forEach((entry, index) => {
    if (index === 0 && root && entry.id === root.id) return;
    crumbs.push({
      label: entry.name,
      target: { node: entry, trail: trail.slice(0, index) },
    });
  });
  if (current && (!root || current.id !== root.id)) {
    crumbs.push({ label: current.name, target: null });
  }
  return crumbs;
}

/** The trail of a child opened from the current folder. */
export function childTrail(
  trail: CloudNode[],
  current: CloudNode | null,
): CloudNode[] {
  return current ? [...trail, current] : [...trail];
}

/** A folder's display name; the root (or an unnamed folder) reads "根目录". */
export function folderName(
  node: CloudNode | null,
  root: CloudNode | null,
): string {
  if (!node || (root && node.id === root.id) || node.name === "")
    return ROOT_LABEL;
  return node.name;
}
