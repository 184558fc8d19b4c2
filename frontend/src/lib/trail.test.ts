import { describe, expect, it } from "vitest";
import type { CloudNode } from "../types";
import { breadcrumbs, childTrail, folderName } from "./trail";

const dir = (id: string, name: string, parent = ""): CloudNode => ({
  id,
  parent_id: parent,
  kind: "directory",
  name,
  lock_version: 1,
});

const root = dir("r", "");
const a = dir("a", "项目", "r");
const b = dir("b", "设计", "a");
const c = dir("c", "草稿", "b");

describe("breadcrumbs", () => {
  it("shows only the root at the root", () => {
    expect(breadcrumbs(root, [], root)).toEqual([
      { label: "根目录", target: { node: root, trail: [] } },
    ]);
  });

  it("lists the trail after the root and the current folder in bold", () => {
    const crumbs = breadcrumbs(root, [root, a, b], c);
    expect(crumbs.map((crumb) => crumb.label)).toEqual([
      "根目录",
      "项目",
      "设计",
      "草稿",
    ]);
    expect(crumbs[1]?.target).toEqual({ node: a, trail: [root] });
    expect(crumbs[2]?.target).toEqual({ node: b, trail: [root, a] });
    expect(crumbs[3]?.target).toBeNull();
  });

  it("opening a child extends the trail by the current folder", () => {
    const trail = childTrail(childTrail([], root), a);
    expect(trail).toEqual([root, a]);
    expect(breadcrumbs(root, trail, b).map((crumb) => crumb.label)).toEqual([
      "根目录",
      "项目",
      "设计",
    ]);
  });

  it("a folder opened with an empty trail shows the root and its name", () => {
    expect(breadcrumbs(root, [], b).map((crumb) => crumb.label)).toEqual([
      "根目录",
      "设计",
    ]);
  });
});

describe("folder names", () => {
  it.each([
    [null, "根目录"],
    [root, "根目录"],
    [a, "项目"],
    [dir("x", ""), "根目录"],
  ])("%o reads %s", (node, name) => {
    expect(folderName(node, root)).toBe(name);
  });
});
