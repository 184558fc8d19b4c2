import type { ComponentChildren } from "preact";
import { formatTime } from "../lib/format";

export function Banner(props: {
  kind: "error" | "warning" | "notice";
  text: string;
  onClose?: () => void;
}) {
  if (!props.text) return null;
  return (
    <div
      class={`banner banner-${props.kind}`}
      role={props.kind === "error" ? "alert" : "status"}
    >
      <span class="banner-text">{props.text}</span>
      {props.onClose && (
        <button type="button" class="link-button" onClick={props.onClose}>
          关闭
        </button>
      )}
    </div>
  );
}

export function Time(props: { value: string | null | undefined }) {
  return (
    <span class="time" title={props.value ?? ""}>
      {formatTime(props.value)}
    </span>
  );
}

export function ListHead(props: { columns: string[] }) {
  return (
    <div class="list-head" role="row">
      {props.columns.map((column) => (
        <span role="columnheader" key={column}>
          {column}
        </span>
      ))}
    </div>
  );
}

export function Empty(props: { children: ComponentChildren }) {
  return <div class="empty">{props.children}</div>;
}

export function Sub(props: { children: ComponentChildren; muted?: boolean }) {
  return <div class={props.muted ? "sub muted" : "sub"}>{props.children}</div>;
}
