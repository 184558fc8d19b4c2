import { describe, expect, it } from "vitest";
import type { ManagedUser } from "../types";
import { QUOTA_MESSAGE } from "./checks";
import { NO_CHANGE_MESSAGE, lostOwnAdminAccess, planEdit } from "./admin";

const user: ManagedUser = {
  id: "u1",
  email: "ada@example.com",
  role: "user",
  status: "active",
  quota_bytes: 10 * 1024 ** 3,
  used_bytes: 0,
  reserved_bytes: 0,
  active_session_count: 1,
  lock_version: 4,
};

const form = (patch: Partial<Parameters<typeof planEdit>[1]> = {}) => ({
  role: "user",
  status: "active",
  quotaText: "10",
  quotaChanged: false,
  ...patch,
});

const DISABLE = "停用“ada@example.com”？该账户的现有会话将全部失效。";
const DELETE =
  "将“ada@example.com”标记为待删除？其会话将失效，数据将按服务端清理规则处理。";
const ROLE = "修改“ada@example.com”的角色？该账户的现有会话将全部失效。";

describe("edit plan", () => {
  it.each([
    ["nothing changed", form(), NO_CHANGE_MESSAGE],
    [
      "quota retyped to the same text but never marked",
      form({ quotaText: "12" }),
      NO_CHANGE_MESSAGE,
    ],
    [
      "changed quota that is not a number",
      form({ quotaText: "", quotaChanged: true }),
      QUOTA_MESSAGE,
    ],
    [
      "negative quota",
      form({ quotaText: "-1", quotaChanged: true }),
      QUOTA_MESSAGE,
    ],
  ])("refuses %s", (_case, f, message) => {
    expect(planEdit(user, f)).toEqual({ ok: false, message });
  });

  it.each([
    [
      "a quota only",
      form({ quotaText: "1.5", quotaChanged: true }),
      { role: "", status: "", quota: 1610612736 },
      [],
    ],
    [
      "the same quota marked changed",
      form({ quotaChanged: true }),
      { role: "", status: "", quota: 10 * 1024 ** 3 },
      [],
    ],
    [
      "a promotion",
      form({ role: "admin" }),
      { role: "admin", status: "", quota: -1 },
      [ROLE],
    ],
    [
      "disabling",
      form({ status: "disabled" }),
      { role: "", status: "disabled", quota: -1 },
      [DISABLE],
    ],
    [
      "deletion with a role change",
      form({ status: "pending_deletion", role: "admin" }),
      { role: "admin", status: "pending_deletion", quota: -1 },
      [DELETE, ROLE],
    ],
    [
      "disabling with a role change",
      form({ status: "disabled", role: "admin" }),
      { role: "admin", status: "disabled", quota: -1 },
      [DISABLE, ROLE],
    ],
  ])("sends %s", (_case, f, change, confirmations) => {
    expect(planEdit(user, f)).toEqual({ ok: true, change, confirmations });
  });
});

describe("own administrator access", () => {
  const admin = { ...user, role: "admin" };
  it.each([
    ["still an active administrator", admin, "u1", false],
    ["demoted", { ...admin, role: "user" }, "u1", true],
    ["disabled", { ...admin, status: "disabled" }, "u1", true],
    ["another account demoted", { ...admin, role: "user" }, "u2", false],
  ])("%s", (_case, updated, own, lost) => {
    expect(lostOwnAdminAccess(updated, own)).toBe(lost);
  });
});
