import { cleanup, fireEvent, render, screen } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { agentCommands } from '../../lib/agentCommands.js';
import { Terminal } from '../../lib/testing/xtermStub.js';
import TerminalPane from './TerminalPane.svelte';
import { t } from '../../lib/stores.js';
import { mockHost, until } from './testing.js';
import { fitKey, forgetFits, knownFit, rememberFit } from './terminal/geometry.js';
import { terminalFont } from '../../lib/stores.js';

// A test may hold the frame after which the pane makes its emulator.
let heldFrame = null;
vi.mock('../../lib/frames.js', async (original) => {
  const real = /** @type {any} */ (await original());
  return { ...real, afterNextFrameShown: (...args) => heldFrame ?? real.afterNextFrameShown(...args) };
});

let host;
afterEach(() => {
  cleanup();
  host?.restore();
  heldFrame = null;
  vi.restoreAllMocks();
  forgetFits();
});

const text = (key) => get(t)(key);

beforeAll(async () => {
  const h = mockHost({ agent_commands: {} });
  await agentCommands.hydrate();
  h.restore();
  // The emulator's chunk, read once as the page reads it after its first frame: its first
  // import is then no part of the first case's wait.
  await import('./terminal/emulator.js');
});

const answers = ({ alive = false, persisted = false } = {}) => ({
  agent_status: { attached: persisted, persisted, tmux: persisted },
  pty_alive: alive,
  ensure_session_workdir: '/home/u/.tolva/worktrees/proj/s1',
  pty_open: null,
  pty_write: null,
  pty_resize: null,
  pty_end: null,
  home_dir: '/home/u',
});

describe('TerminalPane', () => {
  it('opens the command in the worktree after the wait, and sends typing but not the emulator answers', async () => {
    host = mockHost(answers());
    const folders = [];
    render(TerminalPane, { sessionId: 's1', command: 'A="x y" claude', onWorkdir: (d) => folders.push(d) });
    await until(() => host.commands('pty_open').length === 1, { timeout: 2000 });
    const order = host.calls.filter((c) => c.cmd && c.cmd !== 'home_dir').map((c) => c.cmd);
    expect(order.slice(0, 4)).toEqual(['agent_status', 'pty_alive', 'ensure_session_workdir', 'pty_open']);
    expect(host.commands('pty_open')[0].args).toEqual({
      sessionId: 's1',
      cwd: '/home/u/.tolva/worktrees/proj/s1',
      command: 'A="x y" claude',
      cols: 80,
      rows: 24,
    });
    expect(folders).toEqual(['/home/u/.tolva/worktrees/proj/s1']);
    await until(() => screen.getByText('claude'));
    expect(screen.getByTitle('A="x y" claude')).toBeTruthy();
    Terminal.last.type('echo hi\r');
    Terminal.last.type('\u001b[?1;2c');
    expect(host.commands('pty_write').map((c) => c.args)).toEqual([{ sessionId: 's1', data: 'echo hi\r' }]);
    host.emit('pty:data', { session_id: 'other', data: 'not mine' });
    host.emit('pty:data', { session_id: 's1', data: 'hi\r\n' });
    host.emit('pty:exit', { session_id: 's1', code: 0 });
    await until(() => Terminal.last.written.includes(text('term.ended')));
    expect(Terminal.last.written).toBe(`hi\r\n\r\n\u001b[2m── ${text('term.ended')} ──\u001b[0m\r\n`);
    await until(() => screen.getByText(text('term.idle')));
  });

  it('says the pane is at its shell once the program it was opened with ended there, and the program again when one runs', async () => {
    host = mockHost(answers({ persisted: true }));
    render(TerminalPane, { sessionId: 's1', command: 'claude' });
    await until(() => screen.getByText('claude'));
    host.emit('pty:program', { session_id: 'other', shell: true });
    host.emit('pty:program', { session_id: 's1', shell: true });
    await until(() => screen.getByText(text('term.shell')));
    expect(screen.queryByText('claude')).toBeNull();
    host.emit('pty:program', { session_id: 's1', shell: false });
    await until(() => screen.getByText('claude'));
  });

  it("a session just created opens once the cockpit's creation says so, not before", async () => {
    host = mockHost(answers());
    let settle;
    const ready = new Promise((resolve) => (settle = resolve));
    render(TerminalPane, { sessionId: 's1', command: 'claude', ready });
    await until(() => host.commands('pty_alive').length === 1);
    await new Promise((r) => setTimeout(r, 50));
    expect(host.commands('ensure_session_workdir')).toEqual([]);
    settle();
    await until(() => host.commands('pty_open').length === 1);
    expect(host.commands('pty_open')[0].args.command).toBe('claude');
  });

  it('opens a terminal of a size an earlier emulator was fitted to before its own emulator is made, and shows what came meanwhile', async () => {
    host = mockHost(answers());
    const style = window.getComputedStyle;
    vi.spyOn(window, 'getComputedStyle').mockImplementation((element, pseudo) =>
      /** @type {HTMLElement} */ (element).dataset?.testid === 'terminal'
        ? /** @type {any} */ ({ getPropertyValue: (p) => ({ width: '812px', height: '600px' })[p] ?? '' })
        : style(element, pseudo),
    );
    const pane = document.createElement('div');
    pane.dataset.testid = 'terminal';
    const key = fitKey(pane, get(terminalFont), 12);
    rememberFit(key, 132, 41);
    let release = () => {};
    heldFrame = new Promise((resolve) => (release = resolve));
    const before = Terminal.last;
    render(TerminalPane, { sessionId: 's1', command: 'claude', ready: Promise.resolve() });
    await until(() => host.commands('pty_open').length === 1);
    expect(host.commands('pty_open')[0].args).toMatchObject({ cols: 132, rows: 41 });
    expect(Terminal.last).toBe(before);
    host.emit('pty:data', { session_id: 's1', data: 'early ' });
    host.emit('pty:data', { session_id: 's1', data: 'output' });
    release();
    await until(() => Terminal.last !== before && Terminal.last.written === 'early output');
    // The emulator's own fit is sent, and is the one known from now on.
    await until(() => host.commands('pty_resize').length > 0);
    expect(host.commands('pty_resize').at(-1).args).toEqual({ sessionId: 's1', cols: 80, rows: 24 });
    expect(knownFit(key)).toEqual({ cols: 80, rows: 24 });
  });

  it('copies and pastes as a Linux terminal: Ctrl+Shift+C and V, the primary selection and a middle click', async () => {
    const clipboards = { clipboard: 'one\ntwo', primary: 'picked' };
    host = mockHost({
      ...answers({ persisted: true }),
      'shell:clipboard_read': ({ primary }) => clipboards[primary ? 'primary' : 'clipboard'],
    });
    render(TerminalPane, { sessionId: 's1', command: 'claude' });
    await until(() => host.commands('pty_open').length === 1);
    const term = Terminal.last;
    const writes = () => host.calls.filter((c) => c.op === 'clipboard_write').map((c) => c.params);
    const typed = () => host.commands('pty_write').map((c) => c.args.data);
    term.select('out-002');
    await until(() => writes().length === 1);
    expect(writes()).toEqual([{ text: 'out-002', primary: true }]);
    const keys = (code) =>
      new KeyboardEvent('keydown', {
        key: code.slice(3),
        code,
        ctrlKey: true,
        shiftKey: true,
        cancelable: true,
      });
    const copy = keys('KeyC');
    expect(term.keyHandler(copy)).toBe(false);
    expect(copy.defaultPrevented).toBe(true);
    expect(writes()[1]).toEqual({ text: 'out-002', primary: false });
    expect(term.keyHandler(keys('KeyV'))).toBe(false);
    await until(() => typed().includes('one\rtwo'));
    // A middle click pastes the primary selection, bracketed once the program asked.
    term.modes.bracketedPasteMode = true;
    const shown = screen.getByTestId('terminal');
    await fireEvent.mouseDown(shown, { button: 1 });
    await fireEvent.mouseUp(shown, { button: 1 });
    await until(() => typed().includes('\u001b[200~picked\u001b[201~'));
    // A program that asked for the mouse has its middle clicks, unless Shift is held.
    term.modes.mouseTrackingMode = 'vt200';
    const reads = () => host.calls.filter((c) => c.op === 'clipboard_read').length;
    const before = reads();
    expect(await fireEvent.mouseUp(shown, { button: 1 })).toBe(true);
    expect(reads()).toBe(before);
    expect(typed()).toEqual(['one\rtwo', '\u001b[200~picked\u001b[201~']);
    expect(await fireEvent.mouseUp(shown, { button: 1, shiftKey: true })).toBe(false);
    await until(() => typed().length === 3);
  });

  it("offers the terminal's own right-click menu: Copy while text is selected, Paste and Select all", async () => {
    host = mockHost({ ...answers({ persisted: true }), 'shell:clipboard_read': () => 'pasted' });
    render(TerminalPane, { sessionId: 's1', command: 'claude' });
    await until(() => host.commands('pty_open').length === 1);
    const term = Terminal.last;
    host.emit('pty:data', { session_id: 's1', data: 'hello' });
    await until(() => term.written === 'hello');
    const shown = screen.getByTestId('terminal');
    expect(await fireEvent.contextMenu(shown, { clientX: 40, clientY: 50 })).toBe(false);
    const item = (id) => screen.getByTestId('terminal-menu').querySelector(`[data-item=${id}]`);
    expect(item('copy').disabled).toBe(true);
    expect(
      [...screen.getByTestId('terminal-menu').querySelectorAll('button')].map((b) => b.textContent),
    ).toEqual([
      `${text('term.copy')}Ctrl+Shift+C`,
      `${text('term.paste')}Ctrl+Shift+V`,
      text('term.selectAll'),
    ]);
    await fireEvent.click(item('select-all'));
    expect(screen.queryByTestId('terminal-menu')).toBeNull();
    expect(term.getSelection()).toBe('hello');
    await fireEvent.contextMenu(shown, { clientX: 40, clientY: 50 });
    expect(item('copy').disabled).toBe(false);
    await fireEvent.click(item('paste'));
    await until(() => host.commands('pty_write').some((c) => c.args.data === 'pasted'));
    // To a program that asked for the mouse, a right click is its own: no menu of either kind.
    term.modes.mouseTrackingMode = 'vt200';
    expect(await fireEvent.contextMenu(shown)).toBe(false);
    expect(screen.queryByTestId('terminal-menu')).toBeNull();
  });

  it('re-attaches to a terminal still alive outside tmux without opening another', async () => {
    host = mockHost(answers({ alive: true }));
    render(TerminalPane, { sessionId: 's1', command: 'claude' });
    await until(() => screen.getByText(text('term.shell')));
    await new Promise((r) => setTimeout(r, 800));
    expect(host.commands('pty_open')).toEqual([]);
  });

  it('shows a flood of output whole and in order, and the end line after it', async () => {
    host = mockHost(answers({ alive: true }));
    render(TerminalPane, { sessionId: 's1', command: 'claude' });
    await until(() => screen.getByText(text('term.shell')));
    const chunks = Array.from({ length: 12 }, (_, i) => `${i}:${'x'.repeat(50000)}\r\n`);
    for (const data of chunks) host.emit('pty:data', { session_id: 's1', data });
    host.emit('pty:exit', { session_id: 's1', code: 0 });
    await until(() => Terminal.last.written.includes(text('term.ended')));
    expect(Terminal.last.written).toBe(
      `${chunks.join('')}\r\n\u001b[2m── ${text('term.ended')} ──\u001b[0m\r\n`,
    );
  });

  it('shows the worktree the cockpit learns of after the pane was made', async () => {
    host = mockHost(answers({ alive: true }));
    const { rerender } = render(TerminalPane, { sessionId: 's1', cwd: null, command: 'claude' });
    await until(() => screen.getByText(text('term.shell')));
    await rerender({ sessionId: 's1', cwd: '/home/u/.tolva/worktrees/proj/s1', command: 'claude' });
    await until(() => screen.getByTitle(`/home/u/.tolva/worktrees/proj/s1 — ${text('diff.copy')}`));
  });

  it('opens a persisted terminal at once, and ending it asks first, then shows nothing tmux writes after', async () => {
    host = mockHost(answers({ alive: true, persisted: true }));
    // No pause before the open: none of the pane's own timers has run out when it opens.
    const realSetTimeout = globalThis.setTimeout;
    const ranOut = [];
    const timers = vi.spyOn(globalThis, 'setTimeout').mockImplementation((fn, ms, ...rest) =>
      realSetTimeout(
        (...a) => {
          if (ms > 5) ranOut.push(ms);
          fn(...a);
        },
        ms,
        ...rest,
      ),
    );
    render(TerminalPane, { sessionId: 's1', command: '' });
    await until(() => host.commands('pty_open').length === 1);
    timers.mockRestore();
    expect(ranOut).toEqual([]);
    expect(host.commands('pty_open')[0].args.command).toBeNull();
    expect(screen.getByText(text('term.persisted')).title).toBe(text('term.persistedHint'));
    host.answerConfirm(false);
    await fireEvent.click(screen.getByText(text('term.end')));
    await until(() => host.prompts.length === 1);
    expect(host.prompts[0].message).toBe(text('term.endConfirm'));
    expect(host.commands('pty_end')).toEqual([]);
    host.answerConfirm(true);
    await fireEvent.click(screen.getByText(text('term.end')));
    await until(() => Terminal.last.written.includes(text('term.ended')));
    expect(host.commands('pty_end').map((c) => c.args)).toEqual([{ sessionId: 's1' }]);
    const shown = Terminal.last.written;
    host.emit('pty:data', { session_id: 's1', data: '\u001b[?1049l' });
    expect(Terminal.last.written).toBe(shown);
  });

  it('shows a failed open in red with a retry', async () => {
    const table = answers({ persisted: true });
    let fail = true;
    table.pty_open = () => {
      if (fail) throw 'no such folder';
      return null;
    };
    host = mockHost(table);
    render(TerminalPane, { sessionId: 's1', command: 'claude' });
    const retry = await until(() => screen.getByText(text('term.retry')));
    expect(Terminal.last.written).toContain('\u001b[31mno such folder\u001b[0m');
    fail = false;
    await fireEvent.click(retry);
    await until(() => screen.queryByText(text('term.retry')) === null);
    expect(host.commands('pty_open')).toHaveLength(2);
  });

  it('offers to open a terminal again once it ended, and not while tmux still keeps it', async () => {
    const table = answers();
    host = mockHost(table);
    render(TerminalPane, { sessionId: 's1', command: 'claude' });
    await until(() => host.commands('pty_open').length === 1, { timeout: 2000 });
    await until(() => screen.getByText('claude'));
    expect(screen.queryByText(text('term.reopen'))).toBeNull();
    host.emit('pty:exit', { session_id: 's1', code: 3 });
    const reopen = await until(() => screen.getByText(text('term.reopen')));
    expect(Terminal.last.written).toContain(text('term.ended'));
    await fireEvent.click(reopen);
    await until(() => host.commands('pty_open').length === 2);
    expect(host.commands('pty_open')[1].args).toEqual(host.commands('pty_open')[0].args);
    await until(() => screen.queryByText(text('term.reopen')) === null);
    await until(() => screen.getByText('claude'));

    // A client that went while its agent runs on in tmux is only disconnected.
    table.agent_status = { attached: false, persisted: true, tmux: true };
    host.emit('pty:exit', { session_id: 's1', code: 0 });
    await until(() => Terminal.last.written.includes(text('term.detached')));
    expect(screen.queryByText(text('term.reopen'))).toBeNull();
  });

  it('zooms with the keyboard: at 28 nothing changes and no resize goes out; Ctrl+0 gives 12', async () => {
    localStorage.setItem('tv-term-font-size', '28');
    host = mockHost(answers({ alive: true }));
    render(TerminalPane, { sessionId: 's1', command: 'claude' });
    await until(() => screen.getByText(text('term.shell')));
    const resizes = () => host.commands('pty_resize').length;
    const before = resizes();
    await fireEvent.keyDown(window, { key: '=', ctrlKey: true });
    await fireEvent.keyDown(window, { key: '+', metaKey: true });
    expect(Terminal.last.options.fontSize).toBe(28);
    expect(resizes()).toBe(before);
    await fireEvent.keyDown(window, { key: '0', ctrlKey: true });
    expect(Terminal.last.options.fontSize).toBe(12);
    expect(localStorage.getItem('tv-term-font-size')).toBe('12');
    expect(host.commands('pty_resize').at(-1).args).toEqual({ sessionId: 's1', cols: 80, rows: 24 });
    await fireEvent.keyDown(window, { key: '-', ctrlKey: true, altKey: true });
    expect(Terminal.last.options.fontSize).toBe(12);
    localStorage.removeItem('tv-term-font-size');
  });

  it('without a session says one is needed and opens nothing', async () => {
    host = mockHost(answers());
    render(TerminalPane, { sessionId: null });
    expect(screen.getByText(text('term.needsSession'))).toBeTruthy();
    await new Promise((r) => setTimeout(r, 50));
    expect(host.commands('pty_open')).toEqual([]);
  });
});
