// What the page sets on the window for the host and the end-to-end tests, and what Vite defines.

declare const __TOLVA_VERSION__: string;

interface Window {
  // The host delivers every event through this, its payload as JSON text.
  __TOLVA_DISPATCH__: (event: string, payloadText: string) => unknown;
  // What the end-to-end tests reach the page through: invoke, listen, seen, automation.
  __TOLVA__: Record<string, unknown>;
}
