// Which modifier the page names: Command on macOS, Control everywhere else.
export function isMac(platform = globalThis.navigator?.platform) {
  return String(platform ?? '')
    .toLowerCase()
    .includes('mac');
}
