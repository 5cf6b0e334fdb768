import { afterEach, describe, expect, it } from 'vitest';
import { skipUnchangedSheets } from './sheets.js';

// What a page's style elements went through: the sheets written, by element.
function watchSheets(root) {
  const written = [];
  const observer = new MutationObserver((list) => {
    for (const m of list) if (m.target instanceof HTMLStyleElement) written.push(m.target.id);
  });
  observer.observe(root, { subtree: true, childList: true, characterData: true });
  return () => {
    observer.takeRecords().forEach((m) => written.push(m.target.id));
    observer.disconnect();
    return written;
  };
}

describe('skipUnchangedSheets', () => {
  let host;
  afterEach(() => host?.remove());

  function renderer() {
    const sheet = (id, text) => {
      const style = document.createElement('style');
      style.id = id;
      style.textContent = text;
      return style;
    };
    host = document.createElement('div');
    const screen = document.createElement('div');
    screen.className = 'screen';
    const dimensions = sheet('dimensions', '.a span { height: 100%; }');
    const theme = sheet('theme', '.a { color: red; }');
    screen.append(dimensions, theme);
    host.append(screen);
    document.body.append(host);
    return { dimensions, theme };
  }

  it('leaves out a write of the text a sheet has, and keeps its rules in force', () => {
    const { dimensions, theme } = renderer();
    skipUnchangedSheets(host);
    const node = dimensions.firstChild;
    const stop = watchSheets(host);
    dimensions.textContent = '.a span { height: 100%; }';
    theme.textContent = '.a { color: red; }';
    expect(stop()).toEqual([]);
    expect(dimensions.firstChild).toBe(node);
    expect(dimensions.sheet.cssRules[0].cssText).toBe('.a span {height: 100%;}');
  });

  it.each([
    ['new text', '.a { color: blue; }', '.a { color: blue; }'],
    ['an empty text', '', ''],
    ['a value that is not a string', 42, '42'],
  ])('writes %s as before', (_, written, read) => {
    const { theme } = renderer();
    skipUnchangedSheets(host);
    const stop = watchSheets(host);
    theme.textContent = written;
    expect(stop()).toContain('theme');
    expect(theme.textContent).toBe(read);
  });

  it('writes the same text again once the sheet was changed between', () => {
    const { theme } = renderer();
    skipUnchangedSheets(host);
    theme.textContent = '.a { color: blue; }';
    const stop = watchSheets(host);
    theme.textContent = '.a { color: red; }';
    expect(stop()).toEqual(['theme']);
    expect(theme.sheet.cssRules[0].style.color).toBe('red');
  });
});
