// Screenshots of every screen at 1024x768 and 800x600, for looking at the layout by eye. Not a
// test (ctest does not run it):
//   TARNWELL_TESTHOST=build/bin/tarnwell-testhost node tests/e2e/screenshots.mjs [OUT_DIR]
// OUT_DIR defaults to /tmp/tw-shots; keep it outside the repository.
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { navigate, openScene, row, signIn, idle } from "./lib/scene.mjs";

const SIZES = [
  { width: 1024, height: 768 },
  { width: 800, height: 600 },
];

process.env.TARNWELL_REFSERVER ??= path.join(
  path.dirname(path.resolve(process.env.TARNWELL_TESTHOST ?? ".")),
  "tarnwell-refserver",
);
const outDir = path.resolve(process.argv[2] ?? "/tmp/tw-shots");
await mkdir(outDir, { recursive: true });

const scene = await openScene({ viewport: SIZES[0] });
const { page, server } = scene;
const localDir = await mkdtemp(path.join(tmpdir(), "tarnwell-shots-sync-"));

async function shot(name) {
  await idle(page);
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.waitForTimeout(100);
    const file = path.join(outDir, `${name}-${size.width}x${size.height}.png`);
    await page.screenshot({ path: file });
    console.log(file);
  }
  await page.setViewportSize(SIZES[0]);
}

try {
  const admin = await scene.newUser("admin");
  const ids = await server.tree(admin.email, [
    { path: "项目资料", kind: "directory" },
    { path: "项目资料/设计稿", kind: "directory" },
    {
      path: "项目资料/设计稿/首页-最终版-第三次修改-请勿覆盖.png",
      content: "png",
    },
    { path: "照片", kind: "directory" },
    {
      path: "一个名字非常非常长的目录用来检查省略号是否正常显示不会撑破布局",
      kind: "directory",
    },
    { path: "报告.txt", content: "report v1" },
    { path: "旧报告.txt", content: "report v2" },
    { path: "草稿.txt", content: "draft" },
    { path: "README.md", content: "# readme" },
  ]);
  const api = await server.login(admin.email, admin.password, "家里的台式机");
  const report = await api.node(ids["报告.txt"]);
  await api.uploadVersion(report.id, report.current_version_id, "report v2");
  await api.uploadVersion(report.id, report.current_version_id, "draft");
  await api.call("DELETE", `/nodes/${ids["草稿.txt"]}`);
  await api.call("PUT", `/nodes/${ids["README.md"]}/favorite`);
  await api.call("POST", "/shares", {
    node_id: ids["照片"],
    expires_in_seconds: 86400 * 7,
    max_downloads: 3,
  });

  await shot("signin");
  await page.getByRole("button", { name: "注册普通账户" }).click();
  await page
    .locator(".signin-form")
    .getByLabel("密码", { exact: true })
    .fill("a");
  await page.locator(".signin-form").getByLabel("确认密码").fill("b");
  await page.getByRole("button", { name: "创建普通账户" }).click();
  await shot("register-mismatch");
  await page.getByRole("button", { name: "返回登录" }).click();
  await page.getByRole("button", { name: "使用一次性凭证设置密码" }).click();
  await shot("setup");
  await page.getByRole("button", { name: "返回登录" }).click();

  await signIn(scene, admin);
  await scene.host.emit("transfer-progress", [
    "t",
    "很长的文件名-上传中.bin",
    1,
    3,
  ]);
  await shot("files");
  // Banners: a notice, then a refused name (error).
  await row(page, "README.md").getByRole("button", { name: "收藏" }).click();
  await page.getByText("已收藏“README.md”").waitFor();
  scene.dialogs.answer("照片");
  await page.getByRole("button", { name: "新建文件夹" }).click();
  await idle(page);
  await shot("files-banners");
  await row(page, "项目资料")
    .getByRole("button", { name: "项目资料", exact: true })
    .click();
  await row(page, "设计稿")
    .getByRole("button", { name: "设计稿", exact: true })
    .click();
  await row(page, "首页-最终版-第三次修改-请勿覆盖.png").waitFor();
  await shot("files-nested");
  await page
    .getByRole("navigation", { name: "路径" })
    .getByRole("button", { name: "根目录" })
    .click();
  await row(page, "报告.txt")
    .getByRole("button", { name: "报告.txt", exact: true })
    .click();
  await page.getByText("版本 2 · 当前").waitFor();
  await shot("versions");
  await page
    .getByRole("region", { name: "历史版本" })
    .getByRole("button", { name: "关闭" })
    .click();

  await row(page, "报告.txt").getByRole("button", { name: "移动" }).click();
  await page.getByRole("dialog").getByText("文件已经位于该目录").waitFor();
  await shot("picker");
  await page.getByRole("dialog").getByRole("button", { name: "取消" }).click();

  await row(page, "报告.txt").getByRole("button", { name: "分享" }).click();
  await page.getByRole("dialog").getByLabel("有效天数").fill("400");
  await shot("share-dialog");
  await page.getByRole("dialog").getByLabel("有效天数").fill("7");
  await page
    .getByRole("dialog")
    .getByRole("button", { name: "创建分享" })
    .click();
  await page
    .getByRole("dialog")
    .getByRole("heading", { name: "分享链接已创建" })
    .waitFor();
  await shot("share-created");
  await page.getByRole("dialog").getByRole("button", { name: "关闭" }).click();

  await navigate(page, "同步");
  await shot("sync-empty");
  await navigate(page, "云盘");
  await row(page, "照片")
    .getByRole("button", { name: "照片", exact: true })
    .click();
  await row(page, "照片").waitFor({ state: "detached" });
  await scene.host.queueDialog("folder", [localDir]);
  scene.dialogs.answer(true);
  await page.getByRole("button", { name: "同步此目录" }).click();
  await page.getByRole("heading", { name: "同步设置" }).waitFor();
  await shot("sync");

  await navigate(page, "快捷访问");
  await row(page, "报告.txt").waitFor();
  await shot("collections");
  await navigate(page, "分享");
  await page.getByText("使用中").first().waitFor();
  await shot("shares");
  await navigate(page, "搜索");
  await page.getByRole("searchbox").fill("报告");
  await page.getByRole("searchbox").press("Enter");
  await row(page, "旧报告.txt").waitFor();
  await shot("search");
  await navigate(page, "回收站");
  await page.getByText("草稿.txt").waitFor();
  await shot("trash");
  await navigate(page, "冲突");
  await page.locator(".list .row").first().waitFor();
  await shot("conflicts");
  await navigate(page, "账户");
  await page.getByText("家里的台式机").waitFor();
  await shot("account");
  await navigate(page, "用户管理");
  await page.locator(".cols-users .row").first().waitFor();
  await page.getByLabel("邮箱").fill("new.person@example.test");
  await page.getByRole("button", { name: "创建账户" }).click();
  await page.locator(".token-card").waitFor();
  await page
    .locator(".cols-users .row")
    .filter({ hasText: admin.email })
    .getByRole("button", { name: "管理" })
    .click();
  await shot("admin");
  await page
    .locator(".content")
    .evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await shot("admin-scrolled");
} finally {
  await scene.close();
  await rm(localDir, { recursive: true, force: true });
}
