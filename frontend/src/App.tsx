import { useEffect } from "preact/hooks";
import {
  EVENT_FILES_DROPPED,
  EVENT_TRANSFER_PROGRESS,
  subscribe,
} from "./bridge";
import type { AppModel } from "./model/app";
import { useStore } from "./model/useStore";
import { Frame } from "./views/Frame";
import { SignIn } from "./views/SignIn";

export function App({ app }: { app: AppModel }) {
  const state = useStore(app.store);

  useEffect(() => {
    const offProgress = subscribe(EVENT_TRANSFER_PROGRESS, (payload) =>
      app.onProgress(payload),
    );
    const offDrop = subscribe(
      EVENT_FILES_DROPPED,
      (payload) => void app.filesDropped(payload),
    );
    void app.start();
    return () => {
      offProgress();
      offDrop();
      app.dispose();
    };
  }, [app]);

  const status = state.status;
  if (!status || !status.logged_in) return <SignIn app={app} state={state} />;
  return <Frame app={app} state={state} status={status} />;
}
