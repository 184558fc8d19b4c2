// One spec file's world: a reference server, a test host, one browser page on the host, and
// recorders for the page's bridge calls and its confirm/prompt dialogs.
import { launchBrowser, startHost } from "./harness.mjs";
import { startRefServer } from "./refserver.mjs";

export const PASSWORD = "correct-horse-battery";

/** Every bridge call the page makes, with its arguments, in order. */
function recordCalls(page) {
  const list = [];
  page.on("request", (request) => {
    const match = /\/bridge\/call\/([^/?]+)$/.exec(request.url());
    if (!match) return;
    let args;
    try {
      args = JSON.parse(request.postData() ?? "[]");
    } catch {
      args = undefined;
    }
    list.push({ method: match[1], args });
  });
  return {
    list,
    /** A position to compare later calls against. */
    mark: () => list.length,
    /** Calls made since `mark`, without the status polling. */
    since: (mark) =>
      list.slice(mark).filter((call) => call.method !== "Status"),
    named: (method) => list.filter((call) => call.method === method),
  };
}

/**
 * Answers window.confirm and window.prompt from a queue: true accepts, false or null declines,
 * a string is typed into a prompt. A dialog with nothing queued is declined.
 */
function scriptDialogs(page) {
  const answers = [];
  const seen = [];
  page.on("dialog", async (dialog) => {
    seen.push({
      type: dialog.type(),
      message: dialog.message(),
      value: dialog.defaultValue(),
    });
    const answer = answers.shift();
    if (answer === undefined || answer === false || answer === null) {
      await dialog.dismiss();
    } else if (answer === true) {
      await dialog.accept(
        dialog.type() === "prompt" ? dialog.defaultValue() : undefined,
      );
    } else {
      await dialog.accept(String(answer));
    }
  });
  return {
    seen,
    answer: (...values) => answers.push(...values),
    last: () => seen[seen.length - 1],
    pending: () => answers.length,
  };
}

/** Starts the reference server, the test host and a page on it. */
export async function openScene({ viewport } = {}) {
  // When one of them fails to start, the other is stopped: a server left running would keep
  // the spec's process alive until its timeout.
  const started = await Promise.allSettled([startRefServer(), startHost()]);
  const failed = started.find((outcome) => outcome.status === "rejected");
  if (failed) {
    await Promise.all(
      started
        .filter((outcome) => outcome.status === "fulfilled")
        .map((outcome) => outcome.value.stop()),
    );
    throw failed.reason;
  }
  const [server, host] = started.map((outcome) => outcome.value);
  const browser = await launchBrowser({ viewport });
  const page = await browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  const calls = recordCalls(page);
  const dialogs = scriptDialogs(page);
  await page.goto(host.pageUrl);
  await page.getByRole("heading", { name: "欢迎回来" }).waitFor();
  let counter = 0;
  return {
    server,
    host,
    browser,
    page,
    calls,
    dialogs,
    errors,
    /** A new account on the server (e-mail unique within the scene). */
    async newUser(role = "user", label = role) {
      counter += 1;
      const email = `${label}${counter}@example.test`;
      const user = await server.createUser({ email, password: PASSWORD, role });
      return { ...user, email, password: PASSWORD };
    },
    async close() {
      await browser.close();
      await Promise.all([host.stop(), server.stop()]);
    },
  };
}

/** Fills the sign-in form and waits for the signed-in frame with the root listed. */
export async function signIn(scene, { email, password = PASSWORD }) {
  const { page } = scene;
  const form = page.locator(".signin-form");
  await form.getByLabel("服务器地址").fill(scene.server.origin);
  await form.getByLabel("邮箱").fill(email);
  await form.getByLabel("密码", { exact: true }).fill(password);
  await form.getByRole("button", { name: "登录并连接" }).click();
  await page.getByRole("heading", { name: "我的云盘" }).waitFor();
  await page.getByRole("navigation", { name: "路径" }).waitFor();
  await idle(page);
}

/** Signs out through the top bar and waits for the sign-in card. */
export async function signOut(page) {
  await page.getByRole("button", { name: "退出登录" }).click();
  await page.getByRole("heading", { name: "欢迎回来" }).waitFor();
}

/** Waits until no guarded action runs (the upload button honours the busy flag). */
export async function idle(page) {
  await page.waitForFunction(() => {
    const buttons = [...document.querySelectorAll("button")];
    const sidebar = buttons.find((b) => b.textContent === "查看同步设置");
    return !sidebar || !sidebar.disabled;
  });
}

/** Switches the view through the sidebar. */
export async function navigate(page, label) {
  await page
    .getByRole("navigation", { name: "主导航" })
    .getByRole("button", { name: label, exact: true })
    .click();
  await idle(page);
}

/** The file-list row of a node, by its exact name. */
export function row(page, name) {
  return page
    .getByRole("row")
    .filter({ has: page.getByRole("button", { name, exact: true }) });
}

/** The names shown in the file list, in order. */
export async function listedNames(page) {
  return page.locator(".row .name-text").allTextContents();
}

/** Whether the element is (or within a few seconds comes) wholly inside the viewport. */
export async function inView(page, locator, timeoutMs = 5000) {
  const { height } = page.viewportSize();
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const box = await locator.boundingBox();
    if (box !== null && box.y >= 0 && box.y + box.height <= height) return true;
    if (Date.now() > deadline) return false;
    await page.waitForTimeout(50);
  }
}
