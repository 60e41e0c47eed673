// The image list's drag-over outline in Chromium: the dashed line must stay visible where it
// runs over the selected entry's solid background (first and last entry, every look), read
// from the pixels of a screenshot.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { artifacts, settled, browser_for_file } from './support.mjs';

const env = browser_for_file();

const T = '.tab-content:not([style*="none"]) ';

/** Decodes an 8-bit, non-interlaced RGB or RGBA PNG (what Chromium writes) to RGBA rows. */
function decodePng(buf) {
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (pos < buf.length) {
    const len = buf.readUInt32BE(pos);
    const type = buf.toString('latin1', pos + 4, pos + 8);
    const data = buf.subarray(pos + 8, pos + 8 + len);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, 'bit depth');
      assert.equal(data[12], 0, 'interlace');
      channels = { 2: 3, 6: 4 }[data[9]];
      assert.ok(channels, `colour type ${data[9]}`);
    } else if (type === 'IDAT') idat.push(data);
    pos += 12 + len;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 4);
  let prev = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = prev[i];
      const c = i >= channels ? prev[i - channels] : 0;
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      const paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      const add = [0, a, b, (a + b) >> 1, paeth][filter];
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < 3; k++) out[(y * width + x) * 4 + k] = line[x * channels + k];
      out[(y * width + x) * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    prev = line;
  }
  return {
    width,
    height,
    at: (x, y) => [...out.subarray((y * width + x) * 4, (y * width + x) * 4 + 3)],
  };
}

const near = (p, q) => p.every((v, k) => Math.abs(v - q[k]) <= 12);

/**
 * Splits the band's pixels into those of the entry's fill and the others. A line hidden
 * under the entry leaves only fill; a visible dashed line alternates dashes (the same blue
 * as the fill) with gaps (the list's background).
 */
function band(img, points, fill) {
  let same = 0;
  for (const [x, y] of points) if (near(img.at(x, y), fill)) same++;
  return { same, other: points.length - same };
}

const looks = [
  ['dark', 'neomorphic'],
  ['light', 'neomorphic'],
  ['dark', 'plain'],
  ['light', 'plain'],
];

it('shows the dashed drag outline over the selected first and last entries', async () => {
  const page = await env.browser.context.newPage();
  await page.goto(env.server.origin + '/');
  await page.evaluate(() => {
    const records = [
      [640, 480, 1],
      [1920, 1080, 2],
      [300, 300, 3],
    ].map(([w, h, s]) => ({
      name: `${w}x${h}-${s}.png`,
      width: w,
      height: h,
      path: `/img/${w}x${h}-${s}.png`,
      file_size: '1.00 KB',
    }));
    window.__fake.answers.get_image_info = ({ path }) => records.find((r) => r.path === path);
    window.__fake.fire('tessera://drag-drop', { paths: records.map((r) => r.path) });
  });
  const items = page.locator(T + '.image-list__item');
  await items.nth(2).waitFor();
  const list = page.locator(T + '.image-list');

  for (const [theme, style] of looks) {
    await page.evaluate(
      ([theme, style]) => {
        document.documentElement.dataset.theme = theme;
        document.documentElement.dataset.style = style;
      },
      [theme, style],
    );
    for (const [index, edge] of [
      [0, 'top'],
      [2, 'bottom'],
    ]) {
      await items.nth(index).click();
      await page.mouse.move(1000, 590);
      await page.evaluate(() => window.__fake.fire('tessera://drag-enter', { paths: ['/a.png'] }));
      await settled(page);
      const box = await list.boundingBox();
      const entry = await items.nth(index).boundingBox();
      const fill = (
        await items
          .nth(index)
          .evaluate((e) => getComputedStyle(e).backgroundColor.match(/\d+/g).map(Number))
      ).slice(0, 3);
      const shot = await page.screenshot();
      const name = `list-drag-over-${theme}-${style}-${edge}.png`;
      writeFileSync(join(artifacts, name), shot);
      const img = decodePng(shot);
      const left = Math.round(box.x);
      const right = Math.round(box.x + box.width);
      const top = Math.round(entry.y);
      const bottom = Math.round(entry.y + entry.height) - 1;
      const label = `${theme} ${style}, ${edge} entry`;
      // Clear of the list's rounded corners (radius 14 px).
      const listTop = Math.round(box.y);
      const listBottom = Math.round(box.y + box.height) - 1;

      // The entry itself is drawn in its fill just inside the band.
      assert.ok(near(img.at(left + 8, top + 12), fill), `${label}: entry fill`);
      // The line's band, 1 to 3 px inside the list's left and right edges, along the entry.
      for (const x of [left + 2, right - 3]) {
        const pts = [];
        for (let y = Math.max(top, listTop + 14); y <= Math.min(bottom, listBottom - 14); y++) {
          pts.push([x, y]);
        }
        const b = band(img, pts, fill);
        assert.ok(
          b.same > 0 && b.other > 0,
          `${label}: side band at ${x - left} ${JSON.stringify(b)}`,
        );
      }
      // The band along the list's top (first entry) or bottom (last entry) edge.
      const y = edge === 'top' ? listTop + 2 : listBottom - 2;
      const pts = [];
      for (let x = left + 20; x < right - 20; x++) pts.push([x, y]);
      const b = band(img, pts, fill);
      assert.ok(b.same > 0 && b.other > 0, `${label}: ${edge} band ${JSON.stringify(b)}`);

      await page.evaluate(() => window.__fake.fire('tessera://drag-leave', null));
    }
  }
  await page.close();
});
