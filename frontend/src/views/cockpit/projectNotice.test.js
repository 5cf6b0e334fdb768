import { beforeEach, describe, expect, it } from 'vitest';
import { forgetProjectNotice, sayNotGit } from './projectNotice.js';

describe('the notice of a project that is no git repository', () => {
  beforeEach(forgetProjectNotice);

  it('is said once when such a folder becomes the project, and again when it comes back', () => {
    const said = [
      ['/w/plain', false],
      ['/w/plain', false],
      ['/w/repo', true],
      ['/w/plain', false],
      [null, false],
      ['/w/repo', true],
    ].map(([project, isGit]) => sayNotGit(project, isGit));
    expect(said).toEqual([true, false, false, true, false, false]);
  });
});
