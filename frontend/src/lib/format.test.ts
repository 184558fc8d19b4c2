import { describe, expect, it } from "vitest";
import {
  formatTime,
  parseProgress,
  progressText,
  quotaInGiB,
  sizeForAccount,
  sizeForAdmin,
  sizeForPreview,
  versionSize,
} from "./format";

const KIB = 1024;
const MIB = KIB * KIB;
const GIB = MIB * KIB;

describe("byte sizes", () => {
  it.each([
    [0, "0 B", "0 B", "0.0 KiB"],
    [1023, "1023 B", "1023 B", "1.0 KiB"],
    [512, "512 B", "512 B", "0.5 KiB"],
    [KIB, "1.0 KiB", "1.0 KiB", "1.0 KiB"],
    [1536, "1.5 KiB", "1.5 KiB", "1.5 KiB"],
    [MIB - 1, "1024.0 KiB", "1024.0 KiB", "1024.0 KiB"],
    [MIB, "1.0 MiB", "1.0 MiB", "1.0 MiB"],
    [5.25 * MIB, "5.3 MiB", "5.3 MiB", "5.3 MiB"],
    [GIB, "1.0 GiB", "1.00 GiB", "1.00 GiB"],
    [1.5 * GIB, "1.5 GiB", "1.50 GiB", "1.50 GiB"],
    [1234 * GIB, "1234.0 GiB", "1234.00 GiB", "1234.00 GiB"],
  ])(
    "%d bytes: preview %s, account %s, admin %s",
    (bytes, preview, account, admin) => {
      expect(sizeForPreview(bytes)).toBe(preview);
      expect(sizeForAccount(bytes)).toBe(account);
      expect(sizeForAdmin(bytes)).toBe(admin);
    },
  );

  it.each([
    [0, "0.0 KiB"],
    [100, "0.1 KiB"],
    [2048, "2.0 KiB"],
    [3 * MIB, "3072.0 KiB"],
  ])("version size of %d bytes is %s", (bytes, text) => {
    expect(versionSize(bytes)).toBe(text);
  });
});

describe("quota in GiB", () => {
  it.each([
    [0, "0"],
    [GIB, "1"],
    [10 * GIB, "10"],
    [1610612736, "1.5"],
    [Math.round(1.25 * GIB), "1.25"],
    [Math.round(0.001 * GIB), "0.001"],
    [Math.round(2.1004 * GIB), "2.1"],
    [Math.round(0.0001 * GIB), "0"],
    [8388607 * GIB, "8388607"],
  ])("%d bytes read %s GiB", (bytes, text) => {
    expect(quotaInGiB(bytes)).toBe(text);
  });
});

describe("transfer progress", () => {
  it.each([
    [{ id: "t", name: "a.txt", done: 50, total: 100 }, "a.txt: 50%"],
    [{ id: "t", name: "a.txt", done: 0, total: 0 }, "a.txt: 100%"],
    [{ id: "t", name: "b.bin", done: 1, total: 3 }, "b.bin: 33%"],
    [{ id: "t", name: "b.bin", done: 2, total: 3 }, "b.bin: 67%"],
    [{ id: "t", name: "c", done: 10, total: 10 }, "c: 100%"],
  ])("%o reads %s", (progress, text) => {
    expect(progressText(progress)).toBe(text);
  });

  it("reads the four values as a list or keyed by name", () => {
    expect(parseProgress(["id-1", "a.txt", 5, 10])).toEqual({
      id: "id-1",
      name: "a.txt",
      done: 5,
      total: 10,
    });
    expect(
      parseProgress({
        transfer_id: "id-2",
        name: "b",
        bytes_done: 1,
        total_bytes: 4,
      }),
    ).toEqual({ id: "id-2", name: "b", done: 1, total: 4 });
    expect(parseProgress({ id: "x", name: "c", done: 0, total: 0 })).toEqual({
      id: "x",
      name: "c",
      done: 0,
      total: 0,
    });
  });

  it.each([[null], ["text"], [[1, 2]], [{ id: "x" }]])(
    "ignores payload %o",
    (payload) => {
      expect(parseProgress(payload)).toBeNull();
    },
  );
});

describe("date and time", () => {
  it.each([[""], [undefined], [null]])("%o reads as a dash", (value) => {
    expect(formatTime(value)).toBe("—");
  });

  it("shows an RFC 3339 time in the local form", () => {
    const text = "2024-03-05T10:20:30Z";
    expect(formatTime(text, "en-US")).toBe(
      new Date(text).toLocaleString("en-US"),
    );
    expect(formatTime("2024-03-05T10:20:30.123456+08:00")).not.toBe("—");
  });

  it("keeps an unreadable time as it came", () => {
    expect(formatTime("not a time")).toBe("not a time");
  });
});
