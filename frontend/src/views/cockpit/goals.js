// Session titles made from the goal typed into the new-session dialog, the random names given
// when no goal is typed, and the goals kept per session in local storage.

export const TITLE_MAX = 56;

// Cutting at a blank only pays when it keeps most of the text; earlier blanks would leave a
// stub, so the cut stays at the full length then.
const BLANK_CUT_FLOOR = TITLE_MAX * 0.6;

// The first line of the trimmed goal with its white space collapsed, cut to 56 characters (at
// the last blank when that lies past 60 % of them) and marked "…". Counts code points, so an
// emoji at the cut is kept whole or dropped whole.
export function titleFromGoal(goal) {
  const firstLine = String(goal ?? '')
    .trim()
    .split(/\r\n|\r|\n/)[0];
  const line = firstLine.replace(/\s+/gu, ' ').trim();
  const chars = Array.from(line);
  if (chars.length <= TITLE_MAX) return line;
  let cut = chars.slice(0, TITLE_MAX);
  const lastBlank = cut.lastIndexOf(' ');
  if (lastBlank > BLANK_CUT_FLOOR) cut = cut.slice(0, lastBlank);
  return cut.join('') + '…';
}

export const ADJECTIVES = [
  'amber',
  'brisk',
  'calm',
  'clever',
  'copper',
  'crisp',
  'dusty',
  'eager',
  'gentle',
  'humble',
  'idle',
  'jolly',
  'keen',
  'lucid',
  'mellow',
  'nimble',
  'plucky',
  'quiet',
  'rapid',
  'silver',
  'steady',
  'tidy',
  'vivid',
  'witty',
];

export const ANIMALS = [
  'otter',
  'heron',
  'lynx',
  'marten',
  'badger',
  'falcon',
  'ibex',
  'jackal',
  'kestrel',
  'lemur',
  'magpie',
  'newt',
  'osprey',
  'puffin',
  'quail',
  'raven',
  'shrike',
  'tapir',
  'urchin',
  'vole',
  'walrus',
  'yak',
  'zebu',
  'finch',
];

function pick(list, random) {
  const i = Math.min(list.length - 1, Math.floor(random() * list.length));
  return list[i];
}

// "amber-otter": an adjective and an animal, each drawn uniformly.
export function randomName(random = Math.random) {
  return `${pick(ADJECTIVES, random)}-${pick(ANIMALS, random)}`;
}

// The title of a new session: from its goal, or a random name when there is none.
export function titleFor(goal) {
  const trimmed = String(goal ?? '').trim();
  return trimmed ? titleFromGoal(trimmed) : randomName();
}

// The goals typed at creation, kept per session with the shared storage rules.
export { loadGoals as readGoals, removeGoal as forgetGoal, setGoal } from '../../lib/prefs.js';
