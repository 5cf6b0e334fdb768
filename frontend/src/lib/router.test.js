import { describe, expect, it } from 'vitest';
import { get } from 'svelte/store';
import { matchRoute, navigate, removeQuery, route, sessionPath } from './router.js';

describe('router', () => {
  it.each([
    ['/', 'cockpit'],
    ['/fleet', 'fleet'],
    ['/fleet/', 'fleet'],
    ['/projects', 'projects'],
    ['/nope', null],
    ['/fleet/extra', null],
    ['/constructor', null],
  ])('%s is %s', (path, view) => {
    expect(matchRoute(path)).toBe(view);
  });

  it('navigates, publishes the route and replaces the entry when query keys are removed', () => {
    navigate('/fleet?view=decisions');
    expect(get(route).path).toBe('/fleet');
    expect(get(route).query.get('view')).toBe('decisions');
    const depth = history.length;
    navigate('/?settings=1&session=abc&palette=1');
    expect(history.length).toBe(depth + 1);
    removeQuery('settings', 'palette');
    expect(history.length).toBe(depth + 1);
    expect(location.pathname + location.search).toBe('/?session=abc');
    expect(get(route).query.get('settings')).toBeNull();
    removeQuery('session');
    expect(location.pathname + location.search).toBe('/');
  });

  it('a session path carries the id encoded', () => {
    expect(sessionPath('a b/c')).toBe('/?session=a%20b%2Fc');
  });
});
