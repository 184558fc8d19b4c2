import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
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

/**
 * Scrolls a panel into sight whenever `key` changes to a value: panels that open below a long
 * list or above the row that opened them would otherwise appear out of view in a small window.
 */
export function useReveal<T extends HTMLElement>(key: unknown) {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (key != null) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [key]);
  return ref;
}
