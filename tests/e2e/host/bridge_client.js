// window.tarnwell for a page served by the test host: calls over fetch, events over
// server-sent events. Loaded as a classic script before the page's module runs.
(() => {
  "use strict";
  if (window.tarnwell) return;
  const token = new URLSearchParams(location.search).get("token") || "";
  const listeners = new Map();

  const post = async (path, body) => {
    const response = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Bridge-Token": token },
      body: JSON.stringify(body),
    });
    if (!response.ok)
      throw new Error(`bridge request failed: HTTP ${response.status}`);
    const answer = await response.json();
    if (Object.prototype.hasOwnProperty.call(answer, "error"))
      throw new Error(answer.error);
    return answer.result;
  };

  const call = (name, ...args) =>
    post(`/bridge/call/${encodeURIComponent(String(name))}`, args);
  const on = (event, handler) => {
    if (typeof handler !== "function")
      throw new TypeError("handler must be a function");
    const key = String(event);
    if (!listeners.has(key)) listeners.set(key, []);
    listeners.get(key).push(handler);
  };
  const off = (event) => {
    listeners.delete(String(event));
  };
  const setClipboard = (text) =>
    post("/bridge/clipboard", { text: String(text) }).then(() => undefined);

  const events = new EventSource(
    `/bridge/events?token=${encodeURIComponent(token)}`,
  );
  events.onmessage = (message) => {
    const { event, args } = JSON.parse(message.data);
    for (const handler of [...(listeners.get(event) || [])]) {
      try {
        handler(...args);
      } catch (err) {
        console.error(err);
      }
    }
  };

  Object.defineProperty(window, "tarnwell", {
    value: Object.freeze({ call, on, off, setClipboard }),
    enumerable: true,
  });
})();
