import { defineConfig } from 'vite';
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { readFileSync } from 'node:fs';

const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8'));

// The Latin faces the cockpit draws as it starts. Found only by the first layout, they were
// fetched then and held that frame back; named in the document, they arrive with the script.
const FIRST_FACES = /^assets\/ibm-plex-(sans-latin-(400|500|600)|mono-latin-(400|600))-normal-[\w-]+\.woff2$/;

function preloadFirstFaces() {
  return {
    name: 'tolva-preload-first-faces',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler: (_html, { bundle }) =>
        Object.keys(bundle ?? {})
          .filter((file) => FIRST_FACES.test(file))
          .map((file) => ({
            tag: 'link',
            attrs: { rel: 'preload', href: `./${file}`, as: 'font', type: 'font/woff2', crossorigin: '' },
            injectTo: 'head',
          })),
    },
  };
}

// The page is served from inside the executable over tolva://, so every asset path is relative.
export default defineConfig({
  base: './',
  plugins: [svelte(), preloadFirstFaces()],
  // Component tests mount Svelte's browser build in jsdom.
  resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
  define: { __TOLVA_VERSION__: JSON.stringify(version) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The embedding step compresses the assets; vite's size report would only repeat that work.
    reportCompressedSize: false,
    // Chunks are read from the executable, never over a network: their size warns of nothing.
    chunkSizeWarningLimit: 1024,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.js'],
    setupFiles: ['src/lib/testing/setup.js'],
    // jsdom has no canvas for the terminal emulator; component tests get a stand-in.
    alias: {
      '@xterm/xterm/css/xterm.css': new URL('./src/lib/testing/empty.css', import.meta.url).pathname,
      '@xterm/xterm': new URL('./src/lib/testing/xtermStub.js', import.meta.url).pathname,
      '@xterm/addon-fit': new URL('./src/lib/testing/fitStub.js', import.meta.url).pathname,
    },
  },
});
