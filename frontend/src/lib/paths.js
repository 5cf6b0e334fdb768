// A path's last component, for naming a project by its folder: "/w/alpha/" gives "alpha"; either
// slash separates; a path with no component is returned as it is.
export function lastComponent(path) {
  const parts = String(path ?? '')
    .split(/[/\\]/)
    .filter(Boolean);
  return parts.length ? parts[parts.length - 1] : String(path ?? '');
}
