// Helpers of the browser tests: a static server with the shell's page mapping, a fake of the
// injected shell object, a small PNG writer for the images it serves, and Chromium.
import { createServer } from 'node:http';
import { after, before } from 'node:test';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import { crc32, deflateSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const here = import.meta.dirname;
export const dist = resolve(process.env.TESSERA_DIST ?? join(here, '../../dist'));
export const artifacts = resolve(
  process.env.TESSERA_ARTIFACTS ?? join(here, '../../.tmp/artifacts'),
);

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

/** An RGB PNG of w by h: a diagonal gradient with a darker square in the middle. */
export function png(w, h, seed = 0) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    const row = y * (w * 3 + 1);
    for (let x = 0; x < w; x++) {
      const inner = x > w / 3 && x < (2 * w) / 3 && y > h / 3 && y < (2 * h) / 3;
      const o = row + 1 + x * 3;
      raw[o] = inner ? 40 : (x * 255) / w;
      raw[o + 1] = inner ? 60 : (y * 255) / h;
      raw[o + 2] = (seed * 70 + 120) % 256;
    }
  }
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** Serves dist/ as the shell does, plus generated images under /__img/<w>x<h>/<seed>. */
export async function serve() {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const img = /^\/__img\/(\d+)x(\d+)\/(\d+)/.exec(url.pathname);
    if (img) {
      res.writeHead(200, { 'content-type': 'image/png' });
      res.end(png(Number(img[1]), Number(img[2]), Number(img[3])));
      return;
    }
    let path = decodeURIComponent(url.pathname).replace(/\/$/, '');
    if (path === '') path = '/index.html';
    const candidates = [path, path + '.html'];
    for (const c of candidates) {
      const file = join(dist, c);
      if (file.startsWith(dist) && statSync(file, { throwIfNoEntry: false })?.isFile()) {
        res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
        res.end(readFileSync(file));
        return;
      }
    }
    res.writeHead(404, { 'content-type': types['.html'] });
    res.end(readFileSync(join(dist, '404.html')));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

export async function launch() {
  mkdirSync(artifacts, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), 'tessera-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    ],
    viewport: { width: 1400, height: 600 },
  });
  // Generous: on a loaded 2-core machine a page can take seconds to settle.
  context.setDefaultTimeout(20000);
  await context.addInitScript(installFakeShell);
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * Runs in the page before its scripts: a fake `window.__TESSERA__`. Commands answer from
 * `window.__fake.answers[cmd]` (a value, or `{ reject: text }`); calls are recorded.
 */
function installFakeShell() {
  const listeners = new Map();
  const fake = {
    answers: {},
    calls: [],
    windows: [],
    fire(event, payload) {
      for (const h of listeners.get(event) ?? []) h({ event, payload, id: 0 });
    },
  };
  window.__fake = fake;
  window.__TESSERA__ = {
    label: 'main',
    invoke(cmd, args = {}) {
      fake.calls.push({ cmd, args });
      const a = fake.answers[cmd];
      if (typeof a === 'function') return Promise.resolve(a(args));
      if (a && typeof a === 'object' && 'reject' in a) return Promise.reject(a.reject);
      return Promise.resolve(a ?? null);
    },
    convertFileSrc(path) {
      // Test images are named <w>x<h>-<seed>.png; served by the test server.
      const m = /(\d+)x(\d+)-(\d+)\.png$/.exec(path);
      return m ? `/__img/${m[1]}x${m[2]}/${m[3]}` : '/__img/10x10/0';
    },
    async listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
    async emit(event, payload) {
      fake.calls.push({ cmd: 'emit', args: { event, payload } });
      fake.fire(event, payload);
      return null;
    },
    async createWindow(label, options) {
      fake.windows.push({ label, options });
      return null;
    },
    async closeWindow() {
      return null;
    },
    channel() {
      return 1;
    },
    unchannel() {},
  };
}

/** ImageInfo records for dropped test images. */
export function infos(list) {
  return list.map(([w, h, seed], i) => ({
    name: `${w}x${h}-${seed}.png`,
    width: w,
    height: h,
    path: `/pics/${w}x${h}-${seed}.png`,
    file_size: `${(i + 1) * 12}.00 KB`,
  }));
}

/** Drops images onto the page through the fake shell's drag events. */
export async function dropImages(page, list) {
  const records = infos(list);
  await page.evaluate((records) => {
    const byPath = Object.fromEntries(records.map((r) => [r.path, r]));
    window.__fake.answers.get_image_info = ({ path }) => byPath[path];
    window.__fake.fire('tessera://drag-enter', { paths: Object.keys(byPath) });
    window.__fake.fire('tessera://drag-drop', { paths: Object.keys(byPath) });
  }, records);
  await page
    .locator('.tab-content:visible .image-list__item')
    .nth(records.length - 1)
    .waitFor();
}

/**
 * Waits until every CSS transition and animation that the last style change set off has ended,
 * so that computed colours and screenshots show the settled look on a loaded machine too.
 */
export async function settled(page) {
  await page.evaluate(() =>
    Promise.all(document.getAnimations().map((a) => a.finished.catch(() => undefined))),
  );
}

/**
 * Serves the built pages and starts Chromium before a test file's tests, and stops both after
 * them. The returned object holds `server` and `browser` once the tests run.
 */
export function browser_for_file() {
  const env = {};
  before(async () => {
    env.server = await serve();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    env.server?.close();
  });
  return env;
}
