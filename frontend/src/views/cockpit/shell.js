// What the review panel and its tests still import by this path; everything else takes these
// from lib/ directly.
export { fill } from '../../lib/i18n.js';
export { t } from '../../lib/stores.js';
