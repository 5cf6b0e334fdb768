// The shared vocabulary (lib/vocab.js) in the shapes the cockpit's components draw with.
import {
  background,
  color,
  contextMeter as sharedMeter,
  contextTooltipValues,
  liveStyle,
  stateStyle,
  verifyStyle,
  VERIFY_WORDS,
} from '../../lib/vocab.js';

export function stateLook(state) {
  const style = stateStyle(state);
  return {
    glyph: style.glyph,
    text: style.text,
    color: color(style.role),
    bg: style.plain ? null : background(style.role),
    strong: style.bold,
  };
}

export function liveLook(live) {
  const style = liveStyle(live);
  return style ? { glyph: style.glyph, color: color(style.role), key: style.tooltipKey } : null;
}

export function verifyLook(word) {
  if (!VERIFY_WORDS.includes(word)) return null;
  const style = verifyStyle(word);
  return { glyph: style.glyph, text: style.text, color: style.role ? color(style.role) : null };
}

export function contextMeter(tokens, windowSize) {
  const meter = sharedMeter(tokens, windowSize);
  if (!meter) return null;
  return { pct: meter.percent, color: color(meter.role), tooltip: contextTooltipValues(tokens, windowSize) };
}
