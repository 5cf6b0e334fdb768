import { describe, expect, it } from 'vitest';
import {
  displayLabel,
  errorLine,
  isEmulatorAnswer,
  wheelIsTerminals,
  isOpenableLink,
  keepsFocus,
  shortFolder,
  zoomedSize,
} from './terminal.js';

const E = '\u001b';

describe('isEmulatorAnswer', () => {
  it.each([
    [`${E}[?1;2c`, true],
    [`${E}[>0;276;0c`, true],
    [`${E}[?2004;1$y`, true],
    [`${E}P1$r0m${E}\\`, true],
    [`${E}]11;rgb:1e1e/2e2e/3e3e\u0007`, true],
    [`${E}]10;rgb:ffff/ffff/ffff${E}\\`, true],
    [`${E}[<35;10;20M`, true], // motion (32) + no button (3)
    [`${E}[<32;10;20M`, false], // motion with the left button held
    [`${E}[<0;10;20M`, false], // a click
    [`${E}[M${String.fromCharCode(32 + 35)}!!`, true],
    [`${E}[M${String.fromCharCode(32 + 0)}!!`, false],
    [`${E}[A`, false], // arrow up, typed
    ['echo hi\r', false],
    [`${E}[?1;2cx`, false], // more than the answer
  ])('%j -> %s', (chunk, dropped) => expect(isEmulatorAnswer(chunk)).toBe(dropped));
});

describe('wheelIsTerminals', () => {
  const term = (mouseTrackingMode, type) => ({ modes: { mouseTrackingMode }, buffer: { active: { type } } });
  it.each([
    ['none', 'normal', true], // scrolls the scrollback
    ['none', 'alternate', false], // would type arrow keys into the program
    ['vt200', 'alternate', true], // the program asked for the mouse
    ['any', 'normal', true],
    ['drag', 'alternate', true],
  ])('mouse %s on the %s screen -> %s', (mouse, type, theirs) =>
    expect(wheelIsTerminals(term(mouse, type))).toBe(theirs),
  );
});

describe('keepsFocus', () => {
  document.body.innerHTML = `
    <div class="row" role="button" tabindex="0"></div>
    <button class="plain"></button>
    <input class="filter" />
    <input class="box" type="checkbox" />
    <textarea class="notes"></textarea>
    <div role="dialog"><button class="yes"></button></div>
    <div role="listbox"><div class="option" tabindex="-1"></div></div>
    <div class="host"><textarea class="xterm-helper-textarea"></textarea></div>`;
  const host = document.querySelector('.host');
  it.each([
    ['.row', false], // the session's row the user clicked
    ['.plain', false],
    ['.box', false],
    ['.filter', true],
    ['.notes', true],
    ['.yes', true], // a dialog's button
    ['.option', true],
    ['.xterm-helper-textarea', false], // the terminal's own field
  ])('%s -> %s', (css, kept) => expect(keepsFocus(document.querySelector(css), host)).toBe(kept));
  it('gives up nothing focused, or the page itself', () => {
    expect(keepsFocus(null, host)).toBe(false);
    expect(keepsFocus(document.body, host)).toBe(false);
  });
});

describe('displayLabel', () => {
  it.each([
    ['CLAUDE_CONFIG_DIR="/home/u/.claude work" claude', 'claude'],
    ["A='x y' B=2 claude --resume", 'claude --resume'],
    ['claude', 'claude'],
    ['  FOO=bar  ', 'FOO=bar'],
  ])('%j -> %j', (label, shown) => expect(displayLabel(label)).toBe(shown));
});

describe('shortFolder', () => {
  it.each([
    ['/home/u', '/home/u', '~'],
    ['/home/u/.tolva/worktrees/proj-abc123/s1', '/home/u', '~/.tolva/…/s1'],
    ['/home/u/a/b', '/home/u', '~/a/b'],
    ['/srv/a/b/c/d', '/home/u', '/srv/…/d'],
    ['/srv/a/b', null, '/srv/a/b'],
    ['/home/user2/x/y/z', '/home/u', '/home/…/z'],
  ])('%s -> %s', (path, home, shown) => expect(shortFolder(path, home)).toBe(shown));
});

describe('zoomedSize', () => {
  const key = (k, extra = {}) => ({ key: k, ctrlKey: true, metaKey: false, altKey: false, ...extra });
  it.each([
    [12, key('='), 13],
    [28, key('+'), 28],
    [8, key('-'), 8],
    [20, key('0'), 12],
    [12, key('=', { altKey: true }), null],
    [12, key('=', { ctrlKey: false }), null],
    [12, key('a'), null],
  ])('%i %j -> %s', (size, event, next) => expect(zoomedSize(size, event)).toBe(next));
});

describe('isOpenableLink', () => {
  it.each([
    ['https://example.org/x', true],
    ['http://localhost:3000', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['not a url', false],
  ])('%s -> %s', (uri, ok) => expect(isOpenableLink(uri)).toBe(ok));
});

describe('the error line', () => {
  it("starts each of the error's own lines at the left edge", () => {
    expect(errorLine('failed: Preparing\nfatal: no\r\nend')).toBe(
      '\r\n\u001b[31mfailed: Preparing\r\nfatal: no\r\nend\u001b[0m\r\n',
    );
  });
});
