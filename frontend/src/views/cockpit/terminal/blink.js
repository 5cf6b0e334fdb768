// The cursor blinks while the user works in the terminal and rests once they stop, as the
// desktop's own text fields do (they stop after ten seconds without a key). A cursor that blinks
// on forever redraws the page twice a second in a window nobody is typing in.

export const BLINK_TIMEOUT_MS = 10_000;

// `setBlink(on)` turns the emulator's blinking on or off. Returns poke(), called on each key and
// when the terminal takes the focus, which starts the blinking again, and close().
export function createBlinkRest(setBlink, timeoutMs = BLINK_TIMEOUT_MS) {
  let blinking = false;
  let timer = null;

  function poke() {
    if (!blinking) {
      blinking = true;
      setBlink(true);
    }
    clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      blinking = false;
      setBlink(false);
    }, timeoutMs);
  }

  function close() {
    clearTimeout(timer);
    timer = null;
  }

  return { poke, close };
}

// A focused text field keeps a caret, and the web view wakes twice a second to blink it even where
// nobody sees it, read-only or not: the emulator's field is hidden. Resting makes the field
// read-only and drops its caret; the field keeps the focus, so the next key still reaches it.
// Waking puts the caret back at the end of the field, where input methods and paste expect it.
export function restField(field, resting) {
  field.readOnly = resting;
  const doc = field.ownerDocument;
  if (doc.activeElement !== field) return;
  const selection = doc.getSelection();
  if (!selection) return;
  if (resting) {
    if (selection.isCollapsed) selection.removeAllRanges();
  } else if (selection.rangeCount === 0) {
    field.setSelectionRange(field.value.length, field.value.length);
  }
}
