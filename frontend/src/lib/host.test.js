import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { confirm, dispatch, invoke, listen, openFolder, setTransport, webkitTransport } from './host.js';

// A transport that answers from a table and records what the page sent.
function mockTransport(answers = {}) {
  const calls = [];
  return {
    calls,
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (!(cmd in answers)) return Promise.reject(new Error(`Unknown command: ${cmd}`));
      const answer = answers[cmd];
      return typeof answer === 'function' ? answer(args) : Promise.resolve(answer);
    },
    shell(op, params) {
      calls.push({ op, params });
      const answer = answers[`shell:${op}`];
      return typeof answer === 'function' ? answer(params) : Promise.resolve(answer ?? null);
    },
  };
}

describe('invoke', () => {
  let previous;
  afterEach(() => setTransport(previous));

  it('sends the command with its arguments and resolves with the value', async () => {
    const mock = mockTransport({ get_session_count: 3 });
    previous = setTransport(mock);
    await expect(invoke('get_session_count')).resolves.toBe(3);
    await expect(invoke('get_session_count', { sessionId: 'abc' })).resolves.toBe(3);
    expect(mock.calls).toEqual([
      { cmd: 'get_session_count', args: {} },
      { cmd: 'get_session_count', args: { sessionId: 'abc' } },
    ]);
  });

  it('rejects with the error text whether the host gives an Error or a text', async () => {
    previous = setTransport(
      mockTransport({ update_config: () => Promise.reject('Failed to save config: disk full') }),
    );
    await expect(invoke('nope')).rejects.toBe('Unknown command: nope');
    await expect(invoke('update_config', { request: {} })).rejects.toBe('Failed to save config: disk full');
  });

  it('outside the window rejects instead of hanging', async () => {
    previous = setTransport(webkitTransport);
    await expect(invoke('get_init_params')).rejects.toBe('Not running inside the Tolva desktop window');
  });
});

describe('listen', () => {
  it('delivers parsed payloads to every listener until unlistened', () => {
    const a = vi.fn();
    const b = vi.fn();
    const stopA = listen('init-params', a);
    const stopB = listen('init-params', b);
    dispatch('init-params', '{"lang":"ja","machine_id":"m"}');
    stopA();
    dispatch('init-params', '{"lang":"en"}');
    dispatch('pty:data', '{"data":"x"}');
    stopB();
    dispatch('init-params', '{"lang":"vi"}');
    expect(a.mock.calls).toEqual([[{ event: 'init-params', payload: { lang: 'ja', machine_id: 'm' } }]]);
    expect(b.mock.calls.map(([e]) => e.payload.lang)).toEqual(['ja', 'en']);
  });

  it('waits for the promises listeners return, and only when one does', async () => {
    let release;
    const stops = [
      listen('pty:data', () => new Promise((r) => (release = r))),
      listen('pty:data', () => Promise.reject(new Error('gone'))),
      listen('pty:data', () => 7),
    ];
    const waited = dispatch('pty:data', '{"data":"x"}');
    let settled = false;
    waited.then(() => (settled = true));
    await Promise.resolve();
    await Promise.resolve();
    expect(settled).toBe(false);
    release();
    await expect(waited).resolves.toBeUndefined();
    stops.slice(0, 2).forEach((stop) => stop());
    expect(dispatch('pty:data', '{"data":"y"}')).toBeUndefined();
    stops[2]();
    expect(dispatch('pty:data', '{"data":"z"}')).toBeUndefined();
  });

  it('output sent apart from its JSON reaches listeners as the same payload, in order', () => {
    const heard = [];
    const stop = listen('pty:data', ({ payload }) => {
      heard.push({ keys: Object.keys(payload), ...payload });
    });
    // As the host sends it with the output inside the JSON (which it does for a NUL) and apart.
    const texts = ['a\u0000b', 'quotes " and \\ and \r\n', '€ 😀 é', '{"data":1}', ''];
    for (const data of texts) {
      dispatch('pty:data', JSON.stringify({ session_id: 's', data }));
      dispatch('pty:data', '{"session_id":"s"}', data);
    }
    stop();
    const expected = texts.flatMap((data) => {
      const one = { keys: ['session_id', 'data'], session_id: 's', data };
      return [one, one];
    });
    expect(heard).toEqual(expected);
    // A payload that is not an object takes no text.
    dispatch('pty:data', 'null', 'x');
    expect(window.__TOLVA__.seen['pty:data'].last).toBeNull();
  });

  it('a throwing listener or a malformed payload does not stop the others', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const good = vi.fn();
    const stops = [
      listen('pty:exit', () => {
        throw new Error('boom');
      }),
      listen('pty:exit', good),
    ];
    dispatch('pty:exit', 'not json');
    dispatch('pty:exit', '{"session_id":"s"}');
    stops.forEach((stop) => stop());
    expect(good.mock.calls).toEqual([[{ event: 'pty:exit', payload: { session_id: 's' } }]]);
    expect(errors).toHaveBeenCalledTimes(2);
    errors.mockRestore();
  });
});

describe('dialogs', () => {
  let previous;
  beforeEach(() => {
    previous = setTransport(
      mockTransport({ 'shell:open_folder': null, 'shell:confirm': (p) => p.message === 'yes?' }),
    );
  });
  afterEach(() => setTransport(previous));

  it('a cancelled folder picker is null and only a yes confirms', async () => {
    await expect(openFolder({ title: 'Pick' })).resolves.toBeNull();
    await expect(confirm('yes?', { title: 'Delete' })).resolves.toBe(true);
    await expect(confirm('no?')).resolves.toBe(false);
  });
});

it('window.__TOLVA__ offers invoke and listen for end-to-end tests', () => {
  expect(window.__TOLVA__.invoke).toBe(invoke);
  expect(window.__TOLVA__.listen).toBe(listen);
  expect(window.__TOLVA_DISPATCH__).toBe(dispatch);
});

it('counts every event that arrived, also without listeners', () => {
  dispatch('converge:done', '{"session_id":"a"}');
  dispatch('converge:done', '{"session_id":"b"}');
  expect(window.__TOLVA__.seen['converge:done']).toEqual({ count: 2, last: { session_id: 'b' } });
});

describe('the window transport', () => {
  let previous;
  let bridge;
  afterEach(() => {
    setTransport(previous);
    document.removeEventListener('tolva:request', bridge);
  });

  // A stand-in for the host's bridge script: answers requests with JSON text.
  function install(answer) {
    bridge = (event) => {
      const { id, handler, message } = JSON.parse(event.detail);
      event.preventDefault();
      const out = answer(handler, message);
      queueMicrotask(() =>
        document.dispatchEvent(new CustomEvent('tolva:reply', { detail: JSON.stringify({ id, ...out }) })),
      );
    };
    document.addEventListener('tolva:request', bridge);
  }

  it("parses the answer text, keeping the back end's key order", async () => {
    previous = setTransport(webkitTransport);
    const seenMessages = [];
    install((handler, message) => {
      seenMessages.push([handler, message]);
      return { ok: true, text: '{"zeta":1,"alpha":{"b":2,"a":1}}' };
    });
    const value = await invoke('get_init_params', { x: 1 });
    expect(Object.keys(value)).toEqual(['zeta', 'alpha']);
    expect(Object.keys(value.alpha)).toEqual(['b', 'a']);
    expect(seenMessages).toEqual([['tolva', { cmd: 'get_init_params', args: { x: 1 } }]]);
  });

  it("a refused request rejects with the host's text; answers match their requests", async () => {
    previous = setTransport(webkitTransport);
    install((handler, message) =>
      message.cmd === 'bad'
        ? { ok: false, error: 'unknown command `bad`' }
        : { ok: true, text: JSON.stringify(message.cmd) },
    );
    const results = await Promise.allSettled([invoke('one'), invoke('bad'), invoke('two')]);
    expect(results.map((r) => r.value ?? r.reason)).toEqual(['one', 'unknown command `bad`', 'two']);
  });

  it('window operations go to the shell handler', async () => {
    previous = setTransport(webkitTransport);
    const seenMessages = [];
    install((handler, message) => {
      seenMessages.push([handler, message]);
      return { ok: true, text: 'true' };
    });
    await expect(confirm('Delete?', { title: 'Delete session' })).resolves.toBe(true);
    expect(seenMessages).toEqual([
      ['tolvaShell', { op: 'confirm', message: 'Delete?', title: 'Delete session' }],
    ]);
  });
});

describe('start', () => {
  it('tells the host the page is ready once its dispatcher is in place', async () => {
    const asked = [];
    const bridge = (event) => {
      const { handler, message } = JSON.parse(event.detail);
      asked.push({ handler, op: message.op, dispatcher: typeof window.__TOLVA_DISPATCH__ });
      event.preventDefault();
    };
    document.addEventListener('tolva:request', bridge);
    delete window.__TOLVA_DISPATCH__;
    try {
      vi.resetModules();
      await import('./host.js');
    } finally {
      document.removeEventListener('tolva:request', bridge);
    }
    expect(asked).toEqual([{ handler: 'tolvaShell', op: 'page_ready', dispatcher: 'function' }]);
  });
});
