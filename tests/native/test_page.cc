/*
 * Supplies two small pages, held in memory as string literals, that drive the script bridge from
 * inside a web view. Each page loads its module from the same asset set, and the module calls
 * native methods by name and finally hands its findings to "Report". The bridge page walks through
 * calls, events, clipboard, folder dialogs and navigation; the drop page only waits for dropped
 * files. The methods they call, such as "Echo", "Block" and "Drag", must be provided by the host.
 */
#include "test_page.h"

#include <string_view>

namespace tarnwell::shell::testing {
namespace {

// The stylesheet and script addresses must equal paths in kFiles, or the page loads without them
// and no report is sent.
constexpr std::string_view kIndex = R"HTML(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>tarnwell-desktop</title>
<link rel="stylesheet" href="/assets/test.css">
<script type="module" crossorigin src="/assets/test.js"></script>
</head>
<body><div id="root"><h1>Bridge test</h1><p>桥接测试页面</p><div class="bar"></div></div></body>
</html>
)HTML";

constexpr std::string_view kStyle = R"CSS(
body { margin: 0; background: #f6f8fc; color: #233047; font: 24px sans-serif; }
#root { padding: 40px; }
.bar { width: 400px; height: 120px; background: #3c5fbd; border-radius: 14px; }
)CSS";

// Every step reports what it observed; the C++ side judges.
constexpr std::string_view kScript = R"JS(
const bridge = window.tarnwell;
const settle = async (promise) => {
  try {
    return { ok: (await promise) ?? null };
  } catch (err) {
    return { error: err instanceof Error ? err.message : String(err), isError: err instanceof Error };
  }
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function run() {
  const seen = {};
  seen.bridgeKeys = Object.keys(bridge).sort();
  seen.echo = await settle(bridge.call("Echo", 1, "zwei", { drei: [3] }, null, "引号\"\u2028"));
  seen.unknown = await settle(bridge.call("NoSuchMethod", 1));
  seen.failing = await settle(bridge.call("Fail"));

  // Block returns only after Release ran: both must be in flight at once.
  const blocked = bridge.call("Block");
  seen.release = await settle(bridge.call("Release"));
  seen.blocked = await settle(blocked);

  const first = [];
  const second = [];
  bridge.on("transfer-progress", (...args) => first.push(args));
  bridge.on("transfer-progress", (...args) => second.push(args));
  const marker = new Promise((resolve) => bridge.on("marker", resolve));
  await bridge.call("Emit", "transfer-progress", ["t1", "a.txt", 5, 10]);
  await bridge.call("Emit", "marker", [1]);
  await marker;
  bridge.off("transfer-progress");
  const marker2 = new Promise((resolve) => bridge.on("marker2", resolve));
  await bridge.call("Emit", "transfer-progress", ["t1", "a.txt", 10, 10]);
  await bridge.call("Emit", "marker2", [2]);
  await marker2;
  seen.events = { first, second };

  seen.clipboard = await settle(bridge.setClipboard("剪贴板 text"));
  seen.clipboardRead = await settle(bridge.call("ReadClipboard"));
  seen.folder = await settle(bridge.call("PickFolder"));
  seen.cancelled = await settle(bridge.call("PickFolder"));

  const inline = document.createElement("script");
  inline.textContent = "window.inlineRan = true;";
  document.head.append(inline);
  seen.inlineScriptRan = window.inlineRan === true;

  seen.popupOpened = window.open("http://127.0.0.1:9/popup") !== null;
  location.href = "http://127.0.0.1:9/elsewhere";
  await sleep(700);
  seen.locationAfterNavigation = location.href;

  await bridge.call("Report", seen);
}

run().catch((err) => bridge.call("Report", { crashed: String(err && err.stack) }));
)JS";

// The inner block fills the whole viewport, so a drop anywhere in the view lands on the page.
constexpr std::string_view kDropIndex = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>tarnwell-desktop</title>
<script type="module" src="/assets/drop.js"></script></head>
<body style="margin:0;background:#f6f8fc"><div style="width:100vw;height:100vh">drop here</div></body>
</html>
)HTML";

// The page takes the drop itself, as the real one does, so the view does not navigate away.
constexpr std::string_view kDropScript = R"JS(
document.addEventListener("dragover", (event) => event.preventDefault());
document.addEventListener("drop", (event) => event.preventDefault());
window.tarnwell.on("files-dropped", (payload) =>
  window.tarnwell.call("Report", { payload, location: location.href }));
window.tarnwell.call("Drag");
)JS";

// The script registers its "files-dropped" listener before it calls "Drag", so the event cannot
// arrive unheard. The entries only view the literals, which live as long as the program, and the
// cast is needed because the bytes are held as unsigned char.
const EmbeddedFile kDropFiles[] = {
    {"/index.html", {reinterpret_cast<const unsigned char*>(kDropIndex.data()), kDropIndex.size()}},
    {"/assets/drop.js",
     {reinterpret_cast<const unsigned char*>(kDropScript.data()), kDropScript.size()}},
};

// Order matters in the script. "Block" is started but not awaited until "Release" has returned, so
// a host that runs one call at a time would get stuck. The marker events are emitted after the
// progress events, so once a marker arrives, an earlier progress event should have been seen. The
// attempt to navigate away comes near the end, followed by a pause of 700 ms, and the report is
// sent last.
const EmbeddedFile kFiles[] = {
    {"/index.html", {reinterpret_cast<const unsigned char*>(kIndex.data()), kIndex.size()}},
    {"/assets/test.css", {reinterpret_cast<const unsigned char*>(kStyle.data()), kStyle.size()}},
    {"/assets/test.js", {reinterpret_cast<const unsigned char*>(kScript.data()), kScript.size()}},
};

}  // namespace

// The set is built over an array with static storage, so the page's bytes stay valid for as long
// as it is used.
AssetSet BridgeTestPage() { return AssetSet(kFiles); }

AssetSet DropTestPage() { return AssetSet(kDropFiles); }

}  // namespace tarnwell::shell::testing
