/// <reference types="vitest/config" />
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';

const require = createRequire(import.meta.url);

// The font licences travel with the embedded font files.
function fontLicences(): Plugin {
  const licences: [string, string][] = [
    ['licenses/Geist-OFL.txt', '@fontsource-variable/geist/LICENSE'],
    ['licenses/GeistMono-OFL.txt', '@fontsource-variable/geist-mono/LICENSE'],
  ];
  return {
    name: 'tessera-font-licences',
    apply: 'build',
    generateBundle() {
      for (const [fileName, spec] of licences) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(require.resolve(spec)) });
      }
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [react(), fontLicences()],
  resolve: {
    alias: { '@': resolve(import.meta.dirname, 'src') },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      input: {
        index: resolve(import.meta.dirname, 'index.html'),
        preview: resolve(import.meta.dirname, 'preview.html'),
        404: resolve(import.meta.dirname, '404.html'),
      },
      output: {
        codeSplitting: {
          groups: [
            { name: 'vendor', test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
            // The updater and process clients stay out: the pages load them only when needed.
            // The preview's names are shared by both pages: no chunk of their own.
            {
              name: 'shared',
              test: /src[\\/](shell[\\/](?!updater\.|process\.)|preview[\\/]names\.|styles[\\/]base\.css)/,
            },
          ],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Generous: a loaded 2-core machine runs the page tests several times slower.
    testTimeout: 30000,
  },
});
