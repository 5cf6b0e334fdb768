// layout.svelte.js: what the cockpit shows over and beside the terminal: the sidebar as a rail or
// whole, the review panel, and the dialogs. The rail and the panel are kept with the layout.
import { loadLayout, saveLayout } from '../../lib/prefs.js';
import { panelFor } from './rows.js';

export class Layout {
  panel = $state(null);
  rail = $state(false);
  goalOpen = $state(false);
  paletteOpen = $state(false);
  settingsOpen = $state(false);
  shortcutsOpen = $state(false);

  // A panel stored with the layout holds for the first selection.
  #keepStoredPanel;
  #everSelected = false;

  constructor() {
    const layout = loadLayout();
    this.panel = layout.panel === 'review' ? 'review' : null;
    this.rail = layout.rail === true;
    this.#keepStoredPanel = 'panel' in layout;
  }

  setPanel(next) {
    if (this.panel === next) return;
    this.panel = next;
    saveLayout({ rail: this.rail, panel: next });
  }

  togglePanel() {
    this.setPanel(this.panel === 'review' ? null : 'review');
  }

  toggleRail() {
    this.rail = !this.rail;
    saveLayout({ rail: this.rail, panel: this.panel });
  }

  // The panel follows each new selection: open when there is something to review. `row` is the
  // selected session's fleet row, `known` whether the fleet has been read.
  followSelection(id, row, known) {
    if (!id && !this.#everSelected) return;
    this.#everSelected = true;
    if (this.#keepStoredPanel) {
      this.#keepStoredPanel = false;
      return;
    }
    const next = panelFor(row ?? undefined, known);
    if (next !== undefined) this.setPanel(next);
  }

  // Closes every dialog; says whether one was open.
  closeOverlays() {
    const any = this.goalOpen || this.paletteOpen || this.shortcutsOpen || this.settingsOpen;
    this.goalOpen = false;
    this.paletteOpen = false;
    this.shortcutsOpen = false;
    this.settingsOpen = false;
    return any;
  }
}
