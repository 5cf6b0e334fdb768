// The terminal emulator with its add-ons and style sheet, a chunk of its own that a pane loads once
// the cockpit is on screen.
import '@xterm/xterm/css/xterm.css';

export { Terminal } from '@xterm/xterm';
export { FitAddon } from '@xterm/addon-fit';
export { Unicode11Addon } from '@xterm/addon-unicode11';
