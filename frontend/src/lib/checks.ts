// The page's own checks of what the user typed, before anything is sent.

const GIB = 1024 * 1024 * 1024;

/** Largest whole number of bytes the page represents exactly. */
export const MAX_EXACT_BYTES = Number.MAX_SAFE_INTEGER;
export const MAX_QUOTA_GIB = Math.floor(MAX_EXACT_BYTES / GIB);
export const QUOTA_MESSAGE = `配额必须是 0 到 ${MAX_QUOTA_GIB} GiB 之间的数字`;

export const SECONDS_PER_DAY = 86400;

function wholeNumberIn(text: string, min: number, max: number): boolean {
  if (text.trim() === "") return false;
  const n = Number(text);
  return Number.isInteger(n) && n >= min && n <= max;
}

/** Share validity: a whole number of days from 1 to 365. */
export function shareDaysValid(text: string): boolean {
  return wholeNumberIn(text, 1, 365);
}

/** Share access password: empty, or 4 to 6 ASCII letters or digits. */
export function sharePasswordValid(text: string): boolean {
  return text === "" || /^[A-Za-z0-9]{4,6}$/.test(text);
}

/** Maximum downloads: empty for no limit, or a whole number from 1 to 1000000. */
export function shareLimitValid(text: string): boolean {
  return text.trim() === "" || wholeNumberIn(text, 1, 1000000);
}

/** The limit as the backend takes it: 0 means no limit. */
export function shareLimitValue(text: string): number {
  return text.trim() === "" ? 0 : Number(text);
}

export function isControlCodePoint(cp: number): boolean {
  return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f);
}

/** Account password rule: 12 to 128 code points, at most 512 UTF-8 bytes, no control characters. */
export function accountPasswordValid(password: string): boolean {
  const codePoints = Array.from(password);
  if (codePoints.length < 12 || codePoints.length > 128) return false;
  if (new TextEncoder().encode(password).length > 512) return false;
  return !codePoints.some((ch) => isControlCodePoint(ch.codePointAt(0) ?? 0));
}

export const NEW_PASSWORD_RULE_MESSAGE =
  "新密码必须为 12 到 128 个字符、最多 512 字节，且不能包含控制字符";
export const NEW_PASSWORD_MISMATCH_MESSAGE = "两次输入的新密码不一致";
export const NEW_PASSWORD_SAME_MESSAGE = "新密码不能与当前密码相同";

/** Checks of the password change form, in order; the first failing message or null. */
export function passwordChangeProblem(
  current: string,
  next: string,
  confirmation: string,
): string | null {
  if (!accountPasswordValid(next)) return NEW_PASSWORD_RULE_MESSAGE;
  if (confirmation !== next) return NEW_PASSWORD_MISMATCH_MESSAGE;
  if (next === current) return NEW_PASSWORD_SAME_MESSAGE;
  return null;
}

export type QuotaResult =
  { ok: true; bytes: number } | { ok: false; message: string };

/**
 * Turns a quota typed in GiB into bytes. A blank text means the server default (-1) only where
 * the field may be left empty.
 */
export function quotaBytesFromGiB(
  text: string,
  blankMeansDefault: boolean,
): QuotaResult {
  const trimmed = text.trim();
  if (trimmed === "") {
    return blankMeansDefault
      ? { ok: true, bytes: -1 }
      : { ok: false, message: QUOTA_MESSAGE };
  }
  const gib = Number(trimmed);
  if (!Number.isFinite(gib) || gib < 0 || gib > MAX_EXACT_BYTES / GIB) {
    return { ok: false, message: QUOTA_MESSAGE };
  }
  const bytes = Math.round(gib * GIB);
  if (bytes > MAX_EXACT_BYTES) return { ok: false, message: QUOTA_MESSAGE };
  return { ok: true, bytes: bytes === 0 ? 0 : bytes };
}

/**
 * The name to send from a rename prompt, or null when nothing should happen. Any other answer
 * goes to the backend as typed, blanks too: its refusal is what the user sees.
 */
export function renameAnswer(
  answer: string | null,
  current: string,
): string | null {
  if (answer === null || answer === "" || answer === current) return null;
  return answer;
}

/** The name to send from a "新建文件夹" prompt, or null when nothing should happen. */
export function newFolderAnswer(answer: string | null): string | null {
  if (answer === null || answer === "") return null;
  return answer;
}

/** The device name to send from the rename prompt, or null when nothing should happen. */
export function deviceRenameAnswer(
  answer: string | null,
  current: string,
): string | null {
  if (answer === null || answer === "" || answer.trim() === current)
    return null;
  return answer;
}

/** Default device name for the sign-in form on the running platform. */
export function defaultDeviceName(userAgent: string): string {
  return /Windows/i.test(userAgent) ? "Windows Desktop" : "Linux Desktop";
}
