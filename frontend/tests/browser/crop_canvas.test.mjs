// The CROP canvas in Chromium: fit, crop rectangle and mouse selection, read back from the
// canvas pixels and compared with the image drawn alone at the same place.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, infos, browser_for_file } from './support.mjs';

const env = browser_for_file();

const GOLD = [0xc4, 0x9a, 0x27];
const tab = '.tab-content:visible ';

async function openCrop(w, h) {
  const page = await env.browser.context.newPage();
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(env.server.origin + '/');
  const [record] = infos([[w, h, 1]]);
  await page.evaluate((r) => {
    window.__fake.answers.get_image_info = () => r;
    window.__fake.fire('tessera://drag-drop', { paths: [r.path] });
  }, record);
  await page.locator(tab + '.image-list__item').waitFor();
  const geo = await canvasGeometry(page, w, h);
  // Wait until the image has been drawn.
  await page.waitForFunction(
    ([x, y]) =>
      document.querySelector('.preview-canvas').getContext('2d').getImageData(x, y, 1, 1)
        .data[3] === 255,
    [Math.floor(geo.offX + geo.dw / 2), Math.floor(geo.offY + geo.dh / 2)],
  );
  return { page, problems, geo, url: `/__img/${w}x${h}/1` };
}

/** The canvas box and the fit of a W by H image into it, computed here independently. */
async function canvasGeometry(page, W, H) {
  const c = await page.$eval('.tab-content:not([style*="none"]) .preview-canvas', (el) => {
    const r = el.getBoundingClientRect();
    return { left: r.left, top: r.top, width: el.width, height: el.height };
  });
  const scale = Math.min(c.width / W, c.height / H);
  const dw = Math.round(W * scale);
  const dh = Math.round(H * scale);
  return {
    ...c,
    W,
    H,
    scale,
    dw,
    dh,
    offX: Math.round((c.width - dw) / 2),
    offY: Math.round((c.height - dh) / 2),
  };
}

/** Canvas point of the integer client point nearest to canvas point (x, y). */
function client(geo, x, y) {
  return [Math.round(geo.left + x), Math.round(geo.top + y)];
}
const toCanvas = (geo, [cx, cy]) => [cx - geo.left, cy - geo.top];
const clamp = (v, lo, hi) => Math.max(lo, Math.min(hi, v));
const toImage = (geo, [x, y]) => [
  clamp(Math.round((x - geo.offX) / geo.scale), 0, geo.W),
  clamp(Math.round((y - geo.offY) / geo.scale), 0, geo.H),
];

/**
 * Reads the canvas at the given points, together with the same image drawn alone at the
 * same place on a fresh canvas of the same size.
 */
async function probe(page, geo, url, points) {
  return page.evaluate(
    async ({ geo, url, points }) => {
      const canvas = document.querySelector('.preview-canvas');
      const img = new Image();
      img.src = url;
      await img.decode();
      const ref = document.createElement('canvas');
      ref.width = canvas.width;
      ref.height = canvas.height;
      const rctx = ref.getContext('2d');
      rctx.drawImage(img, geo.offX, geo.offY, geo.dw, geo.dh);
      const ctx = canvas.getContext('2d');
      return points.map(([x, y]) => ({
        at: [x, y],
        got: Array.from(ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data),
        ref: Array.from(rctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data),
      }));
    },
    { geo, url, points },
  );
}

const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);
const blended = (ref) => ref.slice(0, 3).map((v, i) => 0.7 * v + 0.3 * GOLD[i]);
const isPlain = (p) => near(p.got, p.ref, 1);
const isOverlaid = (p) => p.got[3] === 255 && near(p.got.slice(0, 3), blended(p.ref), 3);

/**
 * Checks that the overlay fills exactly the canvas rectangle (left, top, width, height):
 * points 4 px inside it are tinted, points 4 px outside it are the image alone, and its
 * dashed outline starts in gold at the top-left corner.
 */
async function assertRectangle(page, geo, url, [left, top, width, height]) {
  const inside = [
    [left + 4, top + 4],
    [left + width - 4, top + height - 4],
    [left + width / 2, top + height / 2],
  ];
  const outside = [
    [left - 4, top + height / 2],
    [left + width + 4, top + height / 2],
    [left + width / 2, top - 4],
    [left + width / 2, top + height + 4],
  ].filter(([x, y]) => x >= 0 && y >= 0 && x < geo.width && y < geo.height);
  const edge = [];
  for (let dx = 1; dx <= 4; dx++)
    for (let dy = -1; dy <= 1; dy++) edge.push([left + dx, top + 0.5 + dy]);
  const [a, b, c] = [inside, outside, edge].map((l) => l.length);
  const all = await probe(page, geo, url, [...inside, ...outside, ...edge]);
  for (const p of all.slice(0, a))
    assert.ok(isOverlaid(p), `tinted at ${p.at}: ${p.got} over ${p.ref}`);
  for (const p of all.slice(a, a + b))
    assert.ok(isPlain(p), `untouched at ${p.at}: ${p.got} vs ${p.ref}`);
  assert.ok(
    all.slice(a + b, a + b + c).some((p) => near(p.got.slice(0, 3), GOLD, 12) && p.got[3] === 255),
    'the outline is drawn in gold at the top-left corner',
  );
}

/** The canvas rectangle of an image rectangle (x, y, w, h). */
const onCanvas = (geo, [x, y, w, h]) => [
  geo.offX + x * geo.scale,
  geo.offY + y * geo.scale,
  w * geo.scale,
  h * geo.scale,
];

const fields = (page) =>
  page.$$eval(
    '.tab-content:not([style*="none"]) .cut-size-group .spin-input, .tab-content:not([style*="none"]) .xy-group .spin-input',
    (l) => l.map((i) => Number(i.value)),
  );
const ticked = (page) =>
  page.$$eval('.tab-content:not([style*="none"]) .presets-group label', (l) =>
    l.filter((e) => e.querySelector('input').checked).map((e) => e.textContent),
  );

describe('crop canvas', () => {
  it('follows its frame, fits the image and draws the default crop', async () => {
    const { page, problems, geo, url } = await openCrop(400, 300);
    const wrap = await page.$eval(tab + '.preview-canvas-wrap', (e) => {
      const s = getComputedStyle(e);
      return [
        Math.floor(e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight)),
        Math.floor(e.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)),
      ];
    });
    assert.deepEqual([geo.width, geo.height], wrap);
    assert.equal(await page.$eval(tab + '.preview-canvas', (e) => e.style.cursor), 'crosshair');
    assert.deepEqual(await fields(page), [200, 150, 0, 0]);
    await assertRectangle(page, geo, url, onCanvas(geo, [0, 0, 200, 150]));
    await page.screenshot({ path: join(artifacts, 'crop-default.png') });

    await page.setViewportSize({ width: 1200, height: 700 });
    await page.waitForFunction(
      (w) => document.querySelector('.preview-canvas').width !== w,
      geo.width,
    );
    const after = await canvasGeometry(page, 400, 300);
    assert.equal(after.height > geo.height, true);
    await assertRectangle(page, after, url, onCanvas(after, [0, 0, 200, 150]));
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('a drag selects the spanned rectangle, drawn while dragging and after release', async () => {
    const { page, geo, url } = await openCrop(400, 300);
    const from = client(geo, geo.offX + 120 * geo.scale + 3, geo.offY + 80 * geo.scale + 3);
    const to = client(geo, geo.offX + 60 * geo.scale + 1, geo.offY + 20 * geo.scale + 2);
    await page.mouse.move(...from);
    await page.mouse.down();
    await page.mouse.move(...to, { steps: 4 });
    const [fx, fy] = toCanvas(geo, from);
    const [tx, ty] = toCanvas(geo, to);
    // While dragging only the drag rectangle shows, in canvas pixels; the crop is hidden.
    await assertRectangle(page, geo, url, [tx, ty, fx - tx, fy - ty]);
    const [hidden] = await probe(page, geo, url, [[geo.offX + 4, geo.offY + 4]]);
    assert.ok(isPlain(hidden), 'the crop rectangle is not drawn during a drag');
    await page.mouse.up();

    const a = toImage(geo, [fx, fy]);
    const b = toImage(geo, [tx, ty]);
    const sel = [
      Math.min(a[0], b[0]),
      Math.min(a[1], b[1]),
      Math.abs(a[0] - b[0]),
      Math.abs(a[1] - b[1]),
    ];
    assert.deepEqual(await fields(page), [sel[2], sel[3], sel[0], sel[1]]);
    assert.ok(sel[0] >= 59 && sel[0] <= 62 && sel[2] >= 58 && sel[2] <= 62, String(sel));
    assert.deepEqual(await ticked(page), []);
    await assertRectangle(page, geo, url, onCanvas(geo, sel));
    await page.screenshot({ path: join(artifacts, 'crop-drag.png') });
    await page.close();
  });

  it('a drag from the margin is clamped to the image: corner (0, 0), "Top-Left", APPLY runs', async () => {
    // A small image is enlarged, so half a canvas pixel is far below one image pixel.
    const { page, geo, url } = await openCrop(200, 150);
    assert.ok(geo.offX > 10, 'the image leaves a margin at the left');
    const from = client(geo, geo.offX / 2, 0.6);
    const to = client(geo, geo.offX + 50 * geo.scale, geo.offY + 40 * geo.scale);
    await page.mouse.move(...from);
    await page.mouse.down();
    await page.mouse.move(...to, { steps: 3 });
    await page.mouse.up();
    const [w, h] = toImage(geo, toCanvas(geo, to));
    assert.deepEqual(await fields(page), [w, h, 0, 0]);
    assert.deepEqual(await ticked(page), ['Top-Left']);
    await assertRectangle(page, geo, url, onCanvas(geo, [0, 0, w, h]));

    await page.evaluate(() => (window.__fake.answers.crop_single = ({ task }) => task.save_path));
    await page.click(tab + '.btn--apply');
    await page
      .locator(tab + '.saved-popup, .tab-status:has-text("Saved:")')
      .first()
      .waitFor();
    const task = await page.evaluate(
      () => window.__fake.calls.find((c) => c.cmd === 'crop_single').args.task,
    );
    assert.deepEqual([task.x1, task.y1, task.x2, task.y2], [0, 0, w, h]);
    await page.close();
  });

  it('leaving the canvas drops the drag; a drag under one image pixel selects nothing', async () => {
    const { page, geo, url } = await openCrop(400, 300);
    const before = await fields(page);
    const start = client(geo, geo.offX + 300 * geo.scale, geo.offY + 200 * geo.scale);
    await page.mouse.move(...start);
    await page.mouse.down();
    await page.mouse.move(start[0] - 40, start[1] - 40, { steps: 3 });
    await page.mouse.move(geo.left + geo.width + 60, start[1], { steps: 3 });
    await page.mouse.up();
    await page.mouse.move(start[0] - 20, start[1] - 20);
    assert.deepEqual(await fields(page), before);
    await assertRectangle(page, geo, url, onCanvas(geo, [0, 0, 200, 150]));
    await page.close();

    // 20 by 10 pixels fill the canvas at a scale of many canvas pixels per image pixel.
    const small = await openCrop(20, 10);
    const g = small.geo;
    assert.ok(g.scale > 8);
    const corner = [g.offX + 5 * g.scale, g.offY + 3 * g.scale];
    const p = client(g, corner[0] + 1, corner[1] + 1);
    const initial = await fields(small.page);
    await small.page.mouse.move(...p);
    await small.page.mouse.down();
    // One canvas pixel of drag: neither the drag nor the crop rectangle is drawn.
    await small.page.mouse.move(p[0] + 1, p[1] + 1);
    const [inCrop] = await probe(small.page, g, small.url, [[g.offX + 2, g.offY + 2]]);
    assert.ok(isPlain(inCrop), 'nothing is drawn over the image during a 1-pixel drag');
    // A quarter of an image pixel on each axis: both corners map to the same pixel.
    await small.page.mouse.move(p[0] + Math.floor(g.scale / 4), p[1] + Math.floor(g.scale / 4));
    await small.page.mouse.up();
    assert.deepEqual(await fields(small.page), initial);
    await assertRectangle(small.page, g, small.url, onCanvas(g, [0, 0, 10, 5]));
    assert.deepEqual(small.problems, []);
    await small.page.close();
  });
});
