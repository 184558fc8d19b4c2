import { render } from "preact";
import "./styles.css";
import { api } from "./bridge";
import { defaultDeviceName } from "./lib/checks";
import { AppModel } from "./model/app";
import { browserDialogs } from "./model/store";
import { App } from "./App";

// Files dropped on the window are announced by the shell with their paths; the page only has to
// stop the web view from navigating to the dropped file.
for (const type of ["dragover", "drop"] as const) {
  document.addEventListener(type, (event) => event.preventDefault());
}

const app = new AppModel(
  api,
  browserDialogs,
  defaultDeviceName(navigator.userAgent),
);
const root = document.getElementById("root");
if (root) render(<App app={app} />, root);
