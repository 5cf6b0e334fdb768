// A stand-in for the terminal emulator in component tests (jsdom has no canvas): it keeps what
// was written, reports each write parsed as the emulator does, and lets a test type as the user
// would.
export class Terminal {
  static last = null;
  constructor(options) {
    this.options = { ...options };
    this.cols = 80;
    this.rows = 24;
    this.written = '';
    this.listeners = [];
    this.disposed = false;
    this.modes = { mouseTrackingMode: 'none' };
    this.buffer = { active: { type: 'normal' } };
    this.unicode = { activeVersion: '6' };
    this.selection = '';
    this.selectionListeners = [];
    Terminal.last = this;
  }
  loadAddon(addon) {
    addon.term = this;
  }
  open(element) {
    this.element = element;
  }
  onData(fn) {
    this.listeners.push(fn);
    return { dispose: () => {} };
  }
  type(chunk) {
    for (const fn of this.listeners) fn(chunk);
  }
  // As the emulator pastes: line ends as Enter, bracketed when the program asked.
  paste(text) {
    const data = text.replace(/\r?\n/g, '\r');
    this.type(this.modes.bracketedPasteMode ? `\u001b[200~${data}\u001b[201~` : data);
  }
  onSelectionChange(fn) {
    this.selectionListeners.push(fn);
    return { dispose: () => {} };
  }
  // Selects `text` as the user's mouse would.
  select(text) {
    this.selection = text;
    for (const fn of this.selectionListeners) fn();
  }
  selectAll() {
    this.select(this.written);
  }
  getSelection() {
    return this.selection;
  }
  hasSelection() {
    return this.selection !== '';
  }
  // As the emulator does, reports the text parsed after the write returned.
  write(data, parsed) {
    this.written += data;
    if (parsed) queueMicrotask(parsed);
  }
  attachCustomKeyEventHandler(fn) {
    this.keyHandler = fn;
  }
  attachCustomWheelEventHandler(fn) {
    this.wheelHandler = fn;
  }
  focus() {}
  dispose() {
    this.disposed = true;
  }
}
