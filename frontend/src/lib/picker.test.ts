import { describe, expect, it } from "vitest";
import type { CloudNode } from "../types";
import { pickerEntries, targetProblem, transferNotice } from "./picker";

const node = (
  id: string,
  kind: string,
  parent: string,
  name = id,
): CloudNode => ({
  id,
  parent_id: parent,
  kind,
  name,
  lock_version: 1,
});

const root = node("root", "directory", "", "");
const docs = node("docs", "directory", "root", "文档");
const photos = node("photos", "directory", "root", "照片");
const report = node("report", "file", "docs", "报告.pdf");

describe("picker entries", () => {
  it("lists only directories, each opening with its name as tooltip", () => {
    expect(pickerEntries([docs, report, photos], report)).toEqual([
      { node: docs, disabled: false, title: "打开 文档" },
      { node: photos, disabled: false, title: "打开 照片" },
    ]);
  });

  it("shows a source directory disabled so nothing below it is reachable", () => {
    const entries = pickerEntries([docs, photos], docs);
    expect(entries[0]).toEqual({
      node: docs,
      disabled: true,
      title: "不能把目录移动或复制到自身及其子目录",
    });
    expect(entries[1]?.disabled).toBe(false);
  });
});

describe("target problems", () => {
  it.each([
    ["a file in its own folder", report, docs, "文件已经位于该目录"],
    ["a file elsewhere", report, photos, null],
    ["a file at the root", report, root, null],
    ["a directory in its parent", docs, root, "文件已经位于该目录"],
    ["a directory into a sibling", docs, photos, null],
    ["a directory into itself", docs, docs, "不能选择来源目录本身"],
  ])("%s", (_case, source, folder, problem) => {
    expect(targetProblem(source, folder)).toBe(problem);
  });

  it("words the notice after a move or a copy", () => {
    expect(transferNotice("move", "报告.pdf", "照片")).toBe(
      "“报告.pdf”已移动到“照片”",
    );
    expect(transferNotice("copy", "报告.pdf", "")).toBe(
      "“报告.pdf”已复制到“根目录”",
    );
  });
});
