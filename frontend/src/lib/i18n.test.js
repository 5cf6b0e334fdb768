import { describe, expect, it } from 'vitest';
import { LANGUAGES, MESSAGES, actionError, fill, lookup, placeholders, platformText } from './i18n.js';

// Every key the page uses, by prefix.
const KEYS = {
  header: ['settings'],
  watch: ['failed', 'partial'],
  worktree: [
    'isolate',
    'merge',
    'mergeIntoHint',
    'renameBranch',
    'adoptedBranch',
    'mergeConfirm',
    'mergeConfirmUnknown',
    'mergedInto',
    'discard',
    'discardConfirm',
    'discardConfirmWork',
    'discardEndsTerminal',
    'ignoredFiles',
    'ignoredMore',
    'mergeHooks',
    'mergeNoHooks',
    'mergeQuestions',
    'mergeMoreQuestions',
    'hooksNotRun',
    'mergeConflict',
  ],
  converge: [
    'maxRounds',
    'round',
    'idle',
    'interrupted',
    'interruptedNoRounds',
    'cancelledNoRounds',
    'found',
    'foundHint',
    'fixed',
    'recurrent',
    'queued',
    'suppressedHint',
    'rulesMigrated',
    'repoConfigBroken',
    'lines',
    'linesHint',
    'churn',
    'verify',
    'approve',
    'driverSdk',
    'driverCli',
    'driverHint',
    'deny',
    'denyHint',
    'defer',
    'needsSession',
    'start',
    'running',
    'checkExit',
    'checkSignal',
    'checkTimedOut',
    'checkNotRun',
    'checkFailed',
    'ignoredWritten',
    'checksNotRun',
  ],
  settings: [
    'checking',
    'claudeCliAvailable',
    'claudeCliNotFound',
    'claudeCliDesc',
    'claudeProfile',
    'reviewEngine',
    'reviewEngineDesc',
    'claudeProfileInherit',
    'claudeProfileDesc',
    'claudeProfileMissing',
    'title',
    'language',
    'theme',
    'themeSystem',
    'themeLight',
    'themeDark',
    'agentCommand',
    'agentCommandFor',
    'agentCommandInherited',
    'agentCommandReset',
    'agentCommandShell',
    'agentCommandDesc',
    'density',
    'densityDesc',
    'diffFont',
    'diffFontDesc',
    'terminalFont',
    'terminalFontDesc',
    'about',
    'aboutDesc',
    'model',
    'save',
    'cancel',
  ],
  input: ['cancel'],
  fleet: [
    'needYou',
    'selected',
    'confirmMerge',
    'confirmDiscard',
    'batchDone',
    'batchPartial',
    'actConverge',
    'actMerge',
    'actDiscard',
    'clearSelection',
    'open',
    'running',
    'converged',
    'identityTitle',
    'repos',
    'sessions',
    'viewSessions',
    'colState',
    'colSession',
    'colRepo',
    'colLines',
    'colVerify',
    'colAgent',
    'colFindings',
    'colActivity',
    'noRepo',
    'emptyTitle',
    'emptyBody',
    'discardEndsTerminals',
  ],
  tab: ['review', 'decisions', 'terminal'],
  panel: ['toggleHint'],
  review: ['modeManual', 'modeConverge', 'modeHint', 'manualHint', 'convergeHint'],
  log: ['title', 'clear', 'empty', 'justNow'],
  term: [
    'idle',
    'shell',
    'end',
    'persisted',
    'persistedHint',
    'endConfirm',
    'ended',
    'detached',
    'retry',
    'reopen',
    'needsSession',
    'copy',
    'paste',
    'selectAll',
  ],
  inbox: ['zero', 'zeroBody', 'pending'],
  palette: [
    'title',
    'placeholder',
    'noMatches',
    'groupNav',
    'groupActions',
    'groupSettings',
    'groupSessions',
  ],
  cmd: [
    'mergeConverged',
    'cleanWorktrees',
    'cleanAgents',
    'cleanAgentsDone',
    'pruneSessions',
    'nothingToMerge',
    'mergeConfirm',
    'mergeDone',
    'mergePartial',
    'cleanDone',
    'pruneDone',
  ],
  projects: [
    'title',
    'count',
    'add',
    'sortBy',
    'sortChanged',
    'sortSessions',
    'sortActive',
    'sortVisited',
    'sessions',
    'more',
    'current',
    'justNow',
    'empty',
    'loading',
    'notGit',
  ],
  nav: ['sessions', 'projects', 'fleet'],
  live: ['waiting', 'running', 'idle', 'gone'],
  ctx: ['tooltip'],
  goal: [
    'title',
    'placeholder',
    'hint',
    'start',
    'browse',
    'worktreeNew',
    'worktreeDetached',
    'worktreeHint',
    'agentShell',
  ],
  diff: [
    'noSession',
    'loading',
    'noChanges',
    'round',
    'unanchored',
    'fixThis',
    'fixAll',
    'reviewClean',
    'agentBusy',
    'fixHandedOff',
    'dismiss',
    'copy',
    'copied',
    'review',
    'jumpToFinding',
    'reviewAgain',
    'reviewing',
    'fileCount',
    'findingCount',
    'notReviewed',
    'notReviewedExcluded',
    'notReviewedCap',
    'notReviewedBudget',
    'prevFile',
    'nextFile',
    'collapseAll',
    'expandAll',
    'linesSkipped',
  ],
  session: ['untitled', 'none'],
  sidebar: [
    'groupNeedsYou',
    'groupStopped',
    'groupRunning',
    'groupSettled',
    'filter',
    'newSession',
    'scopeAll',
    'scopeHint',
    'noMatches',
    'empty',
    'toggle',
    'delete',
    'rename',
    'deleteWorktreeLeft',
    'deleteConfirm',
    'deleteConfirmWork',
  ],
  shortcuts: [
    'title',
    'newSession',
    'toggleSidebar',
    'openSettings',
    'showShortcuts',
    'commandPalette',
    'escape',
    'togglePanel',
    'termZoomIn',
    'termZoomOut',
    'termZoomReset',
    'termCopy',
    'termPaste',
    'termPasteSelection',
    'middleClick',
    'inTerminal',
  ],
};
const ALL_KEYS = Object.entries(KEYS).flatMap(([prefix, names]) => names.map((n) => `${prefix}.${n}`));

describe('message table', () => {
  it('every language has exactly the page keys, each a non-empty text', () => {
    for (const { code } of LANGUAGES) {
      const table = MESSAGES[code];
      expect(Object.keys(table).sort(), code).toEqual([...ALL_KEYS].sort());
      for (const key of ALL_KEYS) {
        expect(typeof table[key] === 'string' && table[key].trim() !== '', `${code} ${key}`).toBe(true);
      }
    }
  });

  it('every translation holds the same placeholders as the English text', () => {
    for (const key of ALL_KEYS) {
      const expected = placeholders(MESSAGES.en[key]);
      for (const { code } of LANGUAGES) {
        expect(placeholders(MESSAGES[code][key]), `${code} ${key}`).toEqual(expected);
      }
    }
  });

  it('the languages and their names are those of the language select', () => {
    expect(LANGUAGES).toEqual([
      { code: 'en', name: 'English' },
      { code: 'ja', name: '日本語' },
      { code: 'vi', name: 'Tiếng Việt' },
      { code: 'zh', name: '中文' },
      { code: 'ko', name: '한국어' },
    ]);
  });

  it.each([
    [
      'worktree.mergeConfirm',
      "Merge this session's branch into {b}?\n\n{s}. This commits the worktree and writes to {b}.",
    ],
    [
      'worktree.mergeConfirmUnknown',
      "Merge this session's branch into the repo's current branch?\n\n{s}. This commits the worktree first.",
    ],
    ['worktree.mergedInto', 'Merged into {b} — was at {sha}'],
    ['converge.maxRounds', 'max {n, plural, one {# round} other {# rounds}}'],
    ['converge.running', 'Running…'],
    ['settings.claudeCliDesc', 'Uses your local {cli} CLI with its own authentication (API key or OAuth).'],
    [
      'settings.reviewEngineDesc',
      'Sets the Claude Agent SDK model option for tolva’s own review and fix passes. It does not change the agent in your Terminal — that is whatever you launched there.',
    ],
    ['fleet.batchPartial', '{n} succeeded. Failed: {f}'],
    ['panel.toggleHint', 'Toggle the {p} panel · {k}'],
    [
      'term.endConfirm',
      'End this terminal? Anything running in it stops, and it will not come back when you return.',
    ],
    [
      'cmd.cleanDone',
      'Removed {n, plural, one {# orphaned worktree} other {# orphaned worktrees}}; kept {k} holding uncommitted work.',
    ],
    ['projects.more', '+{n} more'],
    [
      'ctx.tooltip',
      'Context window {p}% used — {u} of {t} tokens. The agent starts losing the beginning of its own task as this fills.',
    ],
    ['goal.agentShell', '(just a shell)'],
    ['session.untitled', 'Untitled session'],
    [
      'sidebar.deleteConfirmWork',
      'This session has {n, plural, one {# changed line} other {# changed lines}} in its worktree. Deleting it removes the conversation AND the worktree, losing that work. Continue?',
    ],
    ['settings.aboutDesc', 'A cockpit for the coding agents you already use'],
  ])('English %s is kept exactly', (key, text) => {
    expect(MESSAGES.en[key]).toBe(text);
  });
});

describe('lookup', () => {
  it.each([
    ['ja', 'nav.fleet', 'フリート'],
    ['en', 'nav.fleet', 'Fleet'],
    ['en', 'no.such.key', 'no.such.key'],
    ['fr', 'nav.fleet', 'Fleet'], // a language outside the five reads English
    [null, 'session.untitled', 'Untitled session'],
  ])('%s %s -> %s', (lang, key, text) => {
    expect(lookup(lang, key)).toBe(text);
  });
});

describe('fill', () => {
  it.each([
    ['Merged into {b} — was at {sha}', { b: 'main', sha: '0123abcd' }, 'Merged into main — was at 0123abcd'],
    ['{n} of {n}', { n: 3 }, '3 of 3'],
    ['{n} and {unknown}', { n: 0 }, '0 and {unknown}'],
    ['{ n } {} {n', { n: 1 }, '{ n } {} {n'],
    ['keeps $& and $1', { x: 1 }, 'keeps $& and $1'],
    ['{v}', { v: '$&{v}' }, '$&{v}'],
    ['{hasOwnProperty}', {}, '{hasOwnProperty}'],
    ['no values', undefined, 'no values'],
  ])('%j with %j', (text, values, out) => {
    expect(fill(text, values)).toBe(out);
  });
});

describe('plural forms', () => {
  const files = '{n, plural, one {# file} other {# files}} in {r}';
  it.each([
    ['en', 1, '1 file in x'],
    ['en', 0, '0 files in x'],
    ['en', 2, '2 files in x'],
    ['ja', 1, '1 files in x'], // one category only: "other"
    ['xx', 1, '1 file in x'], // an unknown language counts as English
  ])('%s %d', (lang, n, out) => {
    expect(fill(files, { n, r: 'x' }, lang)).toBe(out);
  });

  it('keeps a plural whose count is not given, and finds its name as a placeholder', () => {
    expect(fill(files, { r: 'x' })).toBe('{n, plural, one {# file} other {# files}} in x');
    expect(placeholders(files)).toEqual(['n', 'r']);
  });

  it('no English text counts with "(s)" or takes a count without its plural', () => {
    for (const [key, text] of Object.entries(MESSAGES.en)) {
      expect(text, key).not.toMatch(/\((s|es)\)/);
      expect(fill(text, { n: 1 }), key).not.toMatch(
        /\b1 (\w+ )?(files|lines|sessions|projects|repos|branches|findings)\b/,
      );
    }
  });
});

describe('platformText', () => {
  it.each([
    ['Each session can override it at ⌘N.', 'Each session can override it at Ctrl+N.'],
    ['its own zoom (⌘+ / ⌘− / ⌘0) inside', 'its own zoom (Ctrl++ / Ctrl+− / Ctrl+0) inside'],
    ['⌘⇧F and ⌘⌥B', 'Ctrl+Shift+F and Ctrl+Alt+B'],
    ['⌘Enter starts', 'Ctrl+Enter starts'],
    ['no shortcut', 'no shortcut'],
  ])('%s', (mac, other) => {
    expect(platformText(mac, false)).toBe(other);
    expect(platformText(mac, true)).toBe(mac);
  });
});

describe('actionError', () => {
  it.each([
    [
      'worktree.merge',
      'merge failed (resolve manually?): CONFLICT',
      'Merge: merge failed (resolve manually?): CONFLICT',
    ],
    ['sidebar.rename', new Error('Session not found: x'), 'Rename: Session not found: x'],
  ])('%s', (key, err, text) => {
    expect(actionError((k) => lookup('en', k), key, err)).toBe(text);
  });
});
