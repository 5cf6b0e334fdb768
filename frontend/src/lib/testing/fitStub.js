// The fit add-on's stand-in for component tests: fitting keeps the emulator's size.
export class FitAddon {
  fit() {}
  proposeDimensions() {
    return this.term ? { cols: this.term.cols, rows: this.term.rows } : undefined;
  }
}
