// The fit add-on's stand-in for component tests: fitting keeps the emulator's size.
export class FitAddon {
  fit() {}
}
