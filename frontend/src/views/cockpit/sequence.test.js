import { describe, expect, it } from 'vitest';
import { Sequence } from './sequence.js';

function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('Sequence', () => {
  it('drops the answer for a session that is no longer selected', async () => {
    const seq = new Sequence();
    let selected = 'a';
    const slow = deferred();
    const first = seq.run(
      'target',
      'a',
      () => selected,
      () => slow.promise,
    );
    selected = 'b';
    const second = seq.run(
      'target',
      'b',
      () => selected,
      async () => 'main',
    );
    await expect(second).resolves.toEqual({ ok: true, value: 'main' });
    slow.resolve('develop');
    await expect(first).resolves.toEqual({ stale: true });
  });

  it('lets only the newest load of a kind land, even when an older one answers last', async () => {
    const seq = new Sequence();
    const older = deferred();
    const newer = deferred();
    const a = seq.run(
      'status',
      's',
      () => 's',
      () => older.promise,
    );
    const b = seq.run(
      'status',
      's',
      () => 's',
      () => newer.promise,
    );
    newer.resolve(2);
    older.resolve(1);
    await expect(b).resolves.toEqual({ ok: true, value: 2 });
    await expect(a).resolves.toEqual({ stale: true });
  });

  it('keeps kinds apart and passes failures of fresh loads on', async () => {
    const seq = new Sequence();
    const a = seq.run(
      'queue',
      's',
      () => 's',
      async () => {
        throw 'boom';
      },
    );
    const b = seq.run(
      'target',
      's',
      () => 's',
      async () => null,
    );
    await expect(a).resolves.toEqual({ ok: false, error: 'boom' });
    await expect(b).resolves.toEqual({ ok: true, value: null });
  });

  it('drops a failure that arrives after the selection moved on', async () => {
    const seq = new Sequence();
    let selected = 's';
    const slow = deferred();
    const run = seq.run(
      'queue',
      's',
      () => selected,
      () => slow.promise,
    );
    selected = null;
    slow.reject('late');
    await expect(run).resolves.toEqual({ stale: true });
  });
});
