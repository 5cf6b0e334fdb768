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
