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
