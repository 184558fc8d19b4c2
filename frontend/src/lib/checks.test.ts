import { describe, expect, it } from "vitest";
import {
  MAX_QUOTA_GIB,
  NEW_PASSWORD_MISMATCH_MESSAGE,
  NEW_PASSWORD_RULE_MESSAGE,
  NEW_PASSWORD_SAME_MESSAGE,
  QUOTA_MESSAGE,
  accountPasswordValid,
  defaultDeviceName,
  deviceRenameAnswer,
  newFolderAnswer,
  passwordChangeProblem,
  quotaBytesFromGiB,
  renameAnswer,
  shareDaysValid,
  shareLimitValid,
  shareLimitValue,
  sharePasswordValid,
} from "./checks";

describe("share dialog checks", () => {
  it.each([
    ["7", true],
    ["1", true],
    ["365", true],
    ["0", false],
    ["366", false],
    ["1.5", false],
    ["-3", false],
    ["", false],
    [" ", false],
    ["abc", false],
  ])("days %j valid: %s", (text, valid) => {
    expect(shareDaysValid(text)).toBe(valid);
  });

  it.each([
    ["", true],
    ["abcd", true],
    ["aB3d", true],
    ["AbC12z", true],
    ["1234", true],
    ["abc", false],
    ["abcdefg", false],
    ["ab-d", false],
    ["äbcd", false],
    ["ab d", false],
  ])("password %j valid: %s", (text, valid) => {
    expect(sharePasswordValid(text)).toBe(valid);
  });

  it.each([
    ["", true, 0],
    ["1", true, 1],
    ["1000000", true, 1000000],
    ["0", false, null],
    ["1000001", false, null],
    ["-1", false, null],
    ["2.5", false, null],
    ["x", false, null],
  ])("download limit %j valid: %s", (text, valid, value) => {
    expect(shareLimitValid(text)).toBe(valid);
    if (value !== null) expect(shareLimitValue(text)).toBe(value);
  });
});

describe("account password rule", () => {
  const fourByte = "😀";
  it.each([
    ["a".repeat(11), false],
    ["a".repeat(12), true],
    ["a".repeat(128), true],
    ["a".repeat(129), false],
    [fourByte.repeat(128), true],
    [fourByte.repeat(129), false],
    ["é".repeat(128), true],
    ["abcdefghijk\t", false],
    ["abcdefghijk\u0085", false],
    ["abcdefghijk\u007f", false],
    ["abcdefghijk\u00a0", true],
    ["abcdefghijk\u00ad", true],
    ["abcdefghijk\u200b", true],
  ])("%j passes: %s", (password, valid) => {
    expect(accountPasswordValid(password)).toBe(valid);
  });

  it("checks the change form in order: rule, confirmation, difference", () => {
    const good = "correct horse battery";
    expect(passwordChangeProblem("old", "short", "other")).toBe(
      NEW_PASSWORD_RULE_MESSAGE,
    );
    expect(passwordChangeProblem("old", "tab\tinside12", "tab\tinside12")).toBe(
      NEW_PASSWORD_RULE_MESSAGE,
    );
    expect(passwordChangeProblem(good, good, good + "x")).toBe(
      NEW_PASSWORD_MISMATCH_MESSAGE,
    );
    expect(passwordChangeProblem(good, good, good)).toBe(
      NEW_PASSWORD_SAME_MESSAGE,
    );
    expect(passwordChangeProblem("old password 1", good, good)).toBeNull();
  });
});

describe("quota entry", () => {
  it("names the limit in its message", () => {
    expect(MAX_QUOTA_GIB).toBe(8388607);
    expect(QUOTA_MESSAGE).toBe("配额必须是 0 到 8388607 GiB 之间的数字");
  });

  it.each([
    ["1.5", true, 1610612736],
    ["1.5", false, 1610612736],
    ["", true, -1],
    ["  ", true, -1],
    ["0", false, 0],
    ["1", false, 1073741824],
    ["0.001", true, 1073742],
    ["8388607", false, 8388607 * 1073741824],
    ["8388607.999999999", false, Number.MAX_SAFE_INTEGER],
  ])("%j (blank allowed: %s) is %d bytes", (text, blankAllowed, bytes) => {
    expect(quotaBytesFromGiB(text, blankAllowed)).toEqual({ ok: true, bytes });
  });

  it.each([
    ["", false],
    ["-1", true],
    ["-0.5", true],
    ["8388608", true],
    ["abc", true],
    ["Infinity", true],
    ["NaN", true],
  ])("%j (blank allowed: %s) is refused", (text, blankAllowed) => {
    expect(quotaBytesFromGiB(text, blankAllowed)).toEqual({
      ok: false,
      message: QUOTA_MESSAGE,
    });
  });
});

describe("prompt answers", () => {
  it.each([
    [null, "a.txt", null],
    ["", "a.txt", null],
    ["   ", "a.txt", "   "],
    ["a.txt", "a.txt", null],
    ["b.txt", "a.txt", "b.txt"],
    [" a.txt", "a.txt", " a.txt"],
  ])("rename answer %j for %j sends %j", (answer, current, sent) => {
    expect(renameAnswer(answer, current)).toBe(sent);
  });

  it.each([
    [null, null],
    ["", null],
    ["  ", "  "],
    ["新建", "新建"],
  ])("new folder answer %j sends %j", (answer, sent) => {
    expect(newFolderAnswer(answer)).toBe(sent);
  });

  it.each([
    [null, "Laptop", null],
    ["", "Laptop", null],
    ["  Laptop ", "Laptop", null],
    ["Laptop 2", "Laptop", "Laptop 2"],
    [" Office ", "Laptop", " Office "],
  ])("device rename answer %j for %j sends %j", (answer, current, sent) => {
    expect(deviceRenameAnswer(answer, current)).toBe(sent);
  });
});

describe("default device name", () => {
  it.each([
    [
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36",
      "Windows Desktop",
    ],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Linux Desktop"],
  ])("%s → %s", (agent, name) => {
    expect(defaultDeviceName(agent)).toBe(name);
  });
});
