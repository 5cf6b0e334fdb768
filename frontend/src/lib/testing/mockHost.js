// A scripted host for component tests: answers commands and window operations from a table and
// records what the page sent. Answers may be values, functions of the arguments, or Errors
// (which reject with their message, as the host's error texts do).
import { setTransport } from '../host.js';

export function mockHost(answers = {}) {
  const calls = [];
  const answer = (key, args) => {
    const a = answers[key];
    if (a instanceof Error) return Promise.reject(a.message);
    return Promise.resolve(typeof a === 'function' ? a(args) : (a ?? null));
  };
  const previous = setTransport({
    invoke(cmd, args) {
      calls.push({ cmd, args });
      if (!(cmd in answers)) return Promise.reject(`unknown command \`${cmd}\``);
      return answer(cmd, args);
    },
    shell(op, params) {
      calls.push({ op, params });
      return answer(`shell:${op}`, params);
    },
  });
  return {
    calls,
    commands: () => calls.filter((c) => c.cmd).map((c) => c.cmd),
    ops: () => calls.filter((c) => c.op).map((c) => c.op),
    restore: () => setTransport(previous),
  };
}
