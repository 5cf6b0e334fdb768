// `use:dragRegion` makes an element the window's drag region (the top bar, the session header):
// a single primary press that does not start on a control drags the window, and a double click
// outside the controls toggles maximise.
import { startDragging, toggleMaximize } from './host.js';

const CONTROLS = 'button, input, textarea, a, select, [role="button"]';

export function dragRegion(element) {
  const onPress = (event) => {
    // The second press of a double click must not start a drag the window manager would keep.
    if (event.button !== 0 || event.detail !== 1) return;
    if (event.target.closest?.(CONTROLS)) return;
    startDragging().catch((err) => console.error('Failed to start dragging:', err));
  };
  const onDouble = (event) => {
    if (event.target.closest?.(CONTROLS)) return;
    toggleMaximize().catch((err) => console.error('Failed to toggle maximize (missing capability?):', err));
  };
  element.addEventListener('mousedown', onPress);
  element.addEventListener('dblclick', onDouble);
  return {
    destroy() {
      element.removeEventListener('mousedown', onPress);
      element.removeEventListener('dblclick', onDouble);
    },
  };
}
