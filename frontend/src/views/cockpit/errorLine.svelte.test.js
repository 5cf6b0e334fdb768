import { afterEach, describe, expect, it } from 'vitest';
import { language } from '../../lib/stores.js';
import { ErrorLine, text } from './errorLine.svelte.js';

afterEach(() => language.set('en'));

describe('ErrorLine', () => {
  it.each([
    ['en', 'worktree.merge', 'CONFLICT', 'Merge: CONFLICT'],
    ['ja', 'worktree.merge', new Error('CONFLICT'), 'マージ: CONFLICT'],
    ['ja', 'sidebar.rename', 'Session not found: x', '名前を変更: Session not found: x'],
  ])('in %s names the failed %s before the reason', (lang, key, error, line) => {
    const errors = new ErrorLine();
    language.set(lang);
    errors.fail(key, error);
    expect(errors.text).toBe(line);
  });

  it('says a line as it is, and is empty once cleared', () => {
    const errors = new ErrorLine();
    errors.say('Initialization error: config.toml: bad value');
    expect(errors.text).toBe('Initialization error: config.toml: bad value');
    errors.clear();
    expect(errors.text).toBe('');
  });

  it("gives a key's text in the language of the moment, its placeholders filled", () => {
    expect(text('projects.notGit', { p: 'notes' })).toMatch(/^notes is not a git repository/);
    language.set('ja');
    expect(text('projects.notGit', { p: 'notes' })).toMatch(/^notes は git リポジトリではありません/);
    expect(text('worktree.merge')).toBe('マージ');
  });
});
