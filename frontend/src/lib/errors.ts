/** Text form of a failure as the page shows it: "Error: " followed by the message. */
export function errorText(err: unknown): string {
  if (err instanceof Error) return `Error: ${err.message}`;
  if (typeof err === "object" && err !== null && "message" in err) {
    return `Error: ${String((err as { message: unknown }).message)}`;
  }
  return `Error: ${String(err)}`;
}
