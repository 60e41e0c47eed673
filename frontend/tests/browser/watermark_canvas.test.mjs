// The WATERMARK canvas in Chromium: the drawn watermark compared pixel by pixel with the
// native merge of the same geometry (made by tessera-cmd in this run), the drag with its
// clamp, and the opacity wheel.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { artifacts, png, browser_for_file } from './support.mjs';

const here = import.meta.dirname;
// CTest passes the built tool; by hand, the default build folder's.
const tesseraCmd = resolve(
  process.env.TESSERA_CMD ?? join(here, '../../../build/tools/tessera-cmd/tessera-cmd'),
);

const env = browser_for_file();
let fixtures;

before(() => {
  fixtures = mkdtempSync(join(tmpdir(), 'tessera-wm-'));
});
after(() => {
  if (fixtures) rmSync(fixtures, { recursive: true, force: true });
});

const T = '.tab-content:not([style*="none"]) ';
const WM = { w: 80, h: 60, seed: 3 };

/**
 * An image record whose file holds the same pixels that the test server sends for its URL
 * (the fake shell maps names <w>x<h>-<seed>.png to generated images).
 */
function fixture(w, h, seed) {
  const name = `${w}x${h}-${seed}.png`;
  const path = join(fixtures, name);
  if (!existsSync(path)) writeFileSync(path, png(w, h, seed));
  return { name, width: w, height: h, path, file_size: '1.00 KB' };
}

/** The WATERMARK tab with the watermark chosen, its canvas size known, and no list yet. */
async function openTab() {
  const page = await env.browser.context.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(env.server.origin + '/');
  await page.click('.tab-btn:has-text("WATERMARK")');
  const wm = fixture(WM.w, WM.h, WM.seed);
  const dataUrl = 'data:image/png;base64,' + png(WM.w, WM.h, WM.seed).toString('base64');
  await page.evaluate(
    ([wm, dataUrl]) => {
      window.__fake.records = { [wm.path]: wm };
      window.__fake.answers.open_file_dialog = wm.path;
      window.__fake.answers.get_image_info = ({ path }) => window.__fake.records[path];
      window.__fake.answers.get_image_data_url = dataUrl;
      window.__fake.answers.get_merge_preview = 'data:,';
    },
    [wm, dataUrl],
  );
  await page.click(T + '.top-bar .btn:has-text("Choose Watermark")');
  await page.locator(T + '.btn--wm-loaded').waitFor();
  return { page, problems };
}

/** Drops base images onto the tab and waits until the first is drawn. */
async function dropBases(page, records) {
  await page.evaluate((records) => {
    for (const r of records) window.__fake.records[r.path] = r;
    window.__fake.fire('tessera://drag-drop', { paths: records.map((r) => r.path) });
  }, records);
  await page
    .locator(T + '.image-list__item')
    .nth(records.length - 1)
    .waitFor();
  await page.waitForFunction(
    () => document.querySelector('.tab-content:not([style*="none"]) .preview-canvas')?.width > 0,
  );
}

async function canvasBox(page) {
  return page.$eval(T + '.preview-canvas', (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: el.width, height: el.height };
  });
}

const spin = (page, label) =>
  page.locator(T + `.spin-row:has(.spin-label:text-is("${label}")) input`);
const X = 'X % : max 100 %';
const Y = 'Y % : max 100 %';

/** Waits until a field shows the value. */
async function until(page, label, value) {
  await page.waitForFunction(
    ([label, value]) =>
      Array.from(document.querySelectorAll('.tab-content:not([style*="none"]) .spin-row')).some(
        (r) =>
          r.querySelector('.spin-label').textContent === label &&
          r.querySelector('input').value === value,
      ),
    [label, value],
  );
}

async function set(page, fields) {
  for (const [label, v] of Object.entries(fields)) {
    if (label === 'preset') {
      await page.click(T + `.presets-group label:has-text("${v}")`);
    } else if (label === 'mirror') {
      const on = await page.locator(T + '.mirror-toggle__track--on').count();
      if (Boolean(on) !== v) await page.click(T + '.mirror-toggle');
    } else {
      await spin(page, label).fill(String(v));
    }
  }
}

/** The arguments that the tab's Space preview sends for the current settings. */
async function previewArgs(page) {
  const before = await page.evaluate(() => window.__fake.windows.length);
  await page.keyboard.press('Space');
  await page.waitForFunction((n) => window.__fake.windows.length > n, before);
  // The second press closes the preview window again.
  await page.keyboard.press('Space');
  return page.evaluate(
    () => window.__fake.calls.filter((c) => c.cmd === 'get_merge_preview').at(-1).args,
  );
}

/** Waits until the canvas has been drawn with the settled settings (two quiet frames). */
async function settle(page) {
  await page.evaluate(
    () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
  );
}

/**
 * Compares the canvas with the native merge and the plain base, all W by H at scale 1.
 * Returns the pixels the watermark changed and a histogram of the largest channel
 * difference between canvas and native per pixel.
 */
async function compare(page, nativeUrl, baseUrl, W, H) {
  return page.evaluate(
    async ({ nativeUrl, baseUrl, W, H }) => {
      const pixels = async (src) => {
        const img = new Image();
        img.src = src;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = W;
        c.height = H;
        const ctx = c.getContext('2d');
        ctx.drawImage(img, 0, 0);
        return { data: ctx.getImageData(0, 0, W, H).data, size: [img.width, img.height] };
      };
      const native = await pixels(nativeUrl);
      const base = await pixels(baseUrl);
      const shown = document
        .querySelector('.tab-content:not([style*="none"]) .preview-canvas')
        .getContext('2d')
        .getImageData(0, 0, W, H).data;
      let marked = 0;
      let worst = 0;
      const over = { 2: 0 };
      for (let i = 0; i < W * H; i++) {
        let d = 0;
        let m = 0;
        for (let k = 0; k < 3; k++) {
          d = Math.max(d, Math.abs(native.data[i * 4 + k] - shown[i * 4 + k]));
          m = Math.max(m, Math.abs(native.data[i * 4 + k] - base.data[i * 4 + k]));
        }
        if (m > 8) marked++;
        if (d > 2) over[2]++;
        worst = Math.max(worst, d);
      }
      return { marked, worst, over, nativeSize: native.size };
    },
    { nativeUrl, baseUrl, W, H },
  );
}

describe('watermark canvas', () => {
  it('draws the geometry of the native merge', async (t) => {
    if (!existsSync(tesseraCmd)) {
      assert.equal(process.env.TESSERA_CMD, undefined, `no tool at ${tesseraCmd}`);
      t.skip('tessera-cmd is not built');
      return;
    }
    const { page, problems } = await openTab();
    await dropBases(page, [fixture(40, 30, 2)]);
    // A base of the canvas's own size is drawn at scale 1, so canvas and native pixels match
    // one to one; the watermark at its own size (80 by 60, even sides) is not resampled and
    // its centre lands on whole pixels on both sides.
    const { width: W, height: H } = await canvasBox(page);
    await dropBases(page, [fixture(W, H, 1)]);
    await set(page, { 'Width %': (WM.w / W) * 100 });

    const cases = [
      ['flat, mirrored, at a padded corner', { preset: 'Top-Left', mirror: true, X: 26, Y: 14 }],
      [
        'turned about all three axes',
        {
          mirror: false,
          'Tilt X°': 20,
          'Tilt Y°': -15,
          'Rotate Z°': 30,
          Depth: 3,
          [X]: 40,
          [Y]: 30,
        },
      ],
      [
        '"Depth" 1 with "Tilt Y°" 80, beyond the canvas',
        { 'Tilt X°': 0, 'Tilt Y°': 80, 'Rotate Z°': 0, Depth: 1, [X]: 90, [Y]: 40 },
      ],
      [
        'upside down, tilted back, mirrored, at 60 % opacity',
        {
          mirror: true,
          'Tilt X°': -60,
          'Tilt Y°': 10,
          'Rotate Z°': 180,
          Depth: 2,
          [X]: 20,
          [Y]: 50,
          'Opacity %': 60,
        },
      ],
    ];
    for (const [name, fields] of cases) {
      await set(page, fields);
      await settle(page);
      const args = await previewArgs(page);
      assert.equal(args.wmW, WM.w, name);
      assert.equal(args.wmH, WM.h, name);
      const out = execFileSync(tesseraCmd, ['get_merge_preview', JSON.stringify(args)]);
      const nativeUrl = JSON.parse(out.toString());
      const r = await compare(page, nativeUrl, `/__img/${W}x${H}/1`, W, H);
      assert.deepEqual(r.nativeSize, [W, H], name);
      assert.ok(r.marked > 1500, `${name}: the watermark shows (${r.marked} pixels)`);
      // Double against single precision may tip a sample on the watermark's outline, and the
      // canvas fades by its drawing alpha where the native merge scales each pixel's alpha:
      // channels may differ by 2, and a few outline pixels by more.
      const outline = Math.max(4, r.marked / 500);
      assert.ok(r.over[2] <= outline, `${name}: ${JSON.stringify(r)}`);
      if (name.includes('opacity')) {
        await page.screenshot({ path: join(artifacts, 'watermark-tab.png') });
      }
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('a drag moves the box by the canvas scale, within the clamp of the turned box', async () => {
    const { page, problems } = await openTab();
    // Twice the canvas size: a scale of exactly 0.5.
    await dropBases(page, [fixture(40, 30, 2)]);
    const c = await canvasBox(page);
    const [W, H] = [2 * c.width, 2 * c.height];
    await dropBases(page, [fixture(W, H, 4)]);
    await set(page, { [X]: 20, [Y]: 20 });
    await settle(page);
    const start = await previewArgs(page);
    const [w, h] = [start.wmW, start.wmH];
    assert.deepEqual([start.x, start.y], [Math.round(0.2 * W), Math.round(0.2 * H)]);
    const client = (x, y) => [c.left + x, c.top + y];
    // The box on the canvas, in canvas pixels.
    const box = { left: start.x / 2, top: start.y / 2, w: w / 2, h: h / 2 };
    const cursor = async (want) => {
      await page
        .waitForFunction(
          ([sel, want]) => document.querySelector(sel).style.cursor === want,
          [T + '.preview-canvas', want],
          { timeout: 2000 },
        )
        .catch(() => undefined);
      return page.$eval(T + '.preview-canvas', (e) => e.style.cursor);
    };

    await page.mouse.move(...client(box.left - 5, box.top + box.h / 2));
    assert.equal(await cursor('default'), 'default');
    const grip = client(Math.round(box.left + box.w / 2), Math.round(box.top + box.h / 2));
    await page.mouse.move(...grip);
    assert.equal(await cursor('grab'), 'grab');
    await page.mouse.down();
    await page.mouse.move(grip[0] + 50, grip[1] - 20, { steps: 5 });
    await page.mouse.up();
    await settle(page);
    // 50 canvas pixels at a scale of 0.5 are 100 image pixels.
    const x = start.x + 100;
    const y = start.y - 40;
    const pct = (v, side) => Math.round((v / side) * 100 * 100) / 100;
    assert.equal(Number(await spin(page, X).inputValue()), pct(x, W));
    assert.equal(Number(await spin(page, Y).inputValue()), pct(y, H));
    assert.equal(await page.locator(T + '.presets-group input:checked').count(), 0);
    const moved = await previewArgs(page);
    assert.deepEqual([moved.x, moved.y], [x, y]);

    // Under "Rotate Z°" 45 the turned box reaches (w + h) / 2 / sqrt(2) from its centre: the
    // clamp stops it there, nearer the edge than the box itself would be.
    await set(page, { 'Rotate Z°': 45 });
    await settle(page);
    const reach = ((w + h) / 2) * Math.SQRT1_2;
    const turned = await previewArgs(page);
    const box2 = { left: turned.x / 2, top: turned.y / 2 };
    const grip2 = client(Math.round(box2.left + w / 4), Math.round(box2.top + h / 4));
    await page.mouse.move(...grip2);
    await page.mouse.down();
    await page.mouse.move(grip2[0] + c.width, grip2[1] + c.height, { steps: 6 });
    await page.mouse.up();
    await settle(page);
    const clamped = await previewArgs(page);
    assert.deepEqual(
      [clamped.x, clamped.y],
      [Math.round(W - w / 2 - reach), Math.round(H - h / 2 - reach)],
    );

    // A press outside the untransformed box, on a corner of the turned watermark, starts no
    // drag.
    const left = clamped.x / 2;
    const top = clamped.y / 2;
    const corner = client(left + w / 4, top - 3);
    const pixel = await page.$eval(
      T + '.preview-canvas',
      (e, [x, y]) => Array.from(e.getContext('2d').getImageData(x, y, 1, 1).data),
      [Math.round(left + w / 4), Math.round(top - 3)],
    );
    assert.ok(pixel[3] === 255, 'the turned watermark is drawn above the box');
    await page.mouse.move(...corner);
    assert.equal(await cursor('default'), 'default');
    await page.mouse.down();
    await page.mouse.move(corner[0] - 80, corner[1] - 60, { steps: 4 });
    await page.mouse.up();
    await settle(page);
    const still = await previewArgs(page);
    assert.deepEqual([still.x, still.y], [clamped.x, clamped.y]);

    await page.mouse.move(...client(left + w / 4, top + h / 4));
    await page.mouse.move(...client(-20, -20));
    assert.equal(await cursor('default'), 'default');
    await page.screenshot({ path: join(artifacts, 'watermark-drag.png') });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('the wheel changes the opacity by 5 within 0 and 100, only where dragging is on', async () => {
    const { page, problems } = await openTab();
    await dropBases(page, [fixture(300, 200, 5), fixture(200, 300, 6)]);
    const c = await canvasBox(page);
    const opacity = async () => Number(await spin(page, 'Opacity %').inputValue());
    const label = () => page.textContent(T + '.preview-label');
    assert.equal(await label(), 'Master — drag to position');
    await page.mouse.move(c.left + c.width / 2, c.top + c.height / 2);
    await page.mouse.wheel(0, -100);
    await page.waitForTimeout(100);
    assert.equal(await opacity(), 100);
    for (let i = 0; i < 3; i++) await page.mouse.wheel(0, 100);
    await until(page, 'Opacity %', '85');
    await page.mouse.wheel(0, -100);
    await until(page, 'Opacity %', '90');
    assert.equal(await page.evaluate(() => window.scrollY), 0);

    await page.click(T + '.image-list__item >> nth=1');
    assert.equal(await label(), 'Result preview');
    await page.mouse.move(c.left + c.width / 2, c.top + c.height / 2);
    await page.mouse.wheel(0, 100);
    await page.waitForTimeout(100);
    assert.equal(await opacity(), 90);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
