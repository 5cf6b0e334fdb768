// errorLine.svelte.js: the cockpit's error line, which says why the last action failed under
// that action's name, and the page's words for the models that fill it.
import { fromStore } from 'svelte/store';
import { actionError, fill } from '../../lib/i18n.js';
import { t } from '../../lib/stores.js';

const words = fromStore(t);

// The text of a message key in the page's language, its placeholders filled.
export function text(key, values) {
  const line = words.current(key);
  return values ? fill(line, values) : line;
}

// A failed action as a line: the action's name and the host's reason.
export const failure = (key, error) => actionError(words.current, key, error);

export class ErrorLine {
  text = $state('');

  say(line) {
    this.text = line;
  }

  fail(key, error) {
    this.text = failure(key, error);
  }

  clear() {
    this.text = '';
  }
}
