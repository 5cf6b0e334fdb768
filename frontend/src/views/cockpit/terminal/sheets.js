// The emulator's renderer keeps its looks in style elements of its own, and writes them anew on
// every resize and every option change (the cursor's blink turned on and off among them), mostly
// with the text they already have. The web engine restyles the whole page for each style sheet
// written, at a cost that grows with everything the page shows (every sidebar row), so a write
// of the text a sheet already has is left out.

const textContent = Object.getOwnPropertyDescriptor(Node.prototype, 'textContent');

// Makes every style element under `root` now skip writes of its own text.
export function skipUnchangedSheets(root) {
  for (const sheet of root.querySelectorAll('style')) {
    Object.defineProperty(sheet, 'textContent', {
      configurable: true,
      get() {
        return textContent.get.call(this);
      },
      set(text) {
        if (textContent.get.call(this) !== String(text ?? '')) textContent.set.call(this, text);
      },
    });
  }
}
