// The built pages in Debian's Chromium with a fake shell: looks, layout rules, fonts, routes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifacts, dist, dropImages, settled, browser_for_file } from './support.mjs';

const env = browser_for_file();

/** Opens a page and collects its console errors and the requests that left the origin. */
async function open(path, viewport = { width: 1400, height: 600 }) {
  const page = await env.browser.context.newPage();
  await page.setViewportSize(viewport);
  const problems = [];
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('request', (r) => {
    if (!r.url().startsWith(env.server.origin)) problems.push('foreign request ' + r.url());
  });
  const response = await page.goto(env.server.origin + path);
  return { page, problems, response };
}

/** Sets the look as the appearance settings do; null removes an attribute. */
async function look(page, theme, style) {
  await page.evaluate(
    ([theme, style]) => {
      const root = document.documentElement;
      for (const [name, value] of [
        ['data-theme', theme],
        ['data-style', style],
      ]) {
        if (value === null) root.removeAttribute(name);
        else root.setAttribute(name, value);
      }
    },
    [theme, style],
  );
  await settled(page);
}

const css = (page, selector, prop) =>
  page.$eval(selector, (e, prop) => getComputedStyle(e).getPropertyValue(prop).trim(), prop);
const box = (page, selector) => page.locator(selector).first().boundingBox();

const looks = [
  // name, data-theme, data-style, --bg, active tab colour
  ['dark', null, null, 'rgb(43, 43, 43)', 'rgb(63, 123, 179)'],
  ['light', 'light', 'neomorphic', 'rgb(224, 224, 224)', 'rgb(47, 96, 144)'],
  ['plain-light', null, 'plain', 'rgb(243, 243, 243)', 'rgb(31, 92, 153)'],
  ['plain-dark', 'dark', 'plain', 'rgb(32, 32, 32)', 'rgb(74, 134, 192)'],
];

describe('main page', () => {
  it('starts with four tabs, "Ready", both fonts and no foreign request', async () => {
    const { page, problems } = await open('/');
    assert.deepEqual(await page.locator('.tab-btn').allTextContents(), [
      'CROP',
      'WATERMARK',
      'REDUCE / RESIZE',
      'SETTINGS',
    ]);
    assert.equal(await page.locator('.tab-status').textContent(), 'Ready');
    assert.equal(await page.title(), 'Tessera');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(
      await page.getAttribute('meta[name=description]', 'content'),
      'Desktop image cropping tool',
    );
    assert.equal(await page.locator('.tab-content').count(), 4);
    const icon = await page.request.get(env.server.origin + '/favicon.ico');
    assert.equal(icon.status(), 200);
    const fonts = await page.evaluate(async () => {
      await document.fonts.load('13px Geist');
      await document.fonts.load('12px "Geist Mono"');
      await document.fonts.ready;
      return [...document.fonts]
        .filter((f) => f.status === 'loaded')
        .map((f) => f.family.replace(/"/g, ''));
    });
    assert.ok(fonts.includes('Geist') && fonts.includes('Geist Mono'), fonts.join());
    // The style sheets link the base sheet before the main sheet.
    const sheets = await page.$$eval('link[rel=stylesheet]', (l) => l.map((e) => e.href));
    assert.equal(sheets.length, 2);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('takes the four looks from the root attributes; screenshots of each', async () => {
    const { page, problems } = await open('/');
    await dropImages(page, [
      [640, 480, 1],
      [1920, 1080, 2],
      [300, 300, 3],
    ]);
    await page.locator('.image-list__item').nth(1).click();
    for (const [name, theme, style, bg, gold] of looks) {
      await look(page, theme, style);
      assert.equal(await css(page, '.app', 'background-color'), bg, name);
      assert.equal(await css(page, '.tab-btn--active', 'color'), gold, name);
      await page.mouse.move(0, 590);
      await page.screenshot({ path: join(artifacts, `main-${name}.png`) });
    }
    // Files hovering over the window outline the list.
    await page.evaluate(() => window.__fake.fire('tessera://drag-enter', { paths: ['/a.png'] }));
    await settled(page);
    assert.equal(await css(page, '.image-list', 'outline-style'), 'dashed');
    assert.equal(await css(page, '.image-list', 'outline-offset'), '-3px');
    assert.equal(await css(page, '.image-list', 'outline-color'), 'rgb(74, 134, 192)');
    await page.screenshot({ path: join(artifacts, 'main-drag-over.png') });
    await page.evaluate(() => window.__fake.fire('tessera://drag-leave', null));
    await look(page, 'light', 'neomorphic');
    assert.match(await css(page, '.tab-btn--active', 'box-shadow'), /rgb\(255, 255, 255\)/);
    await look(page, null, 'plain');
    assert.equal(await css(page, '.tab-btn--active', 'background-color'), 'rgb(227, 227, 227)');
    assert.equal(await css(page, '.tab-btn--active', 'border-bottom-width'), '2px');
    assert.equal(await css(page, '.tab-btn--active', 'border-bottom-color'), 'rgb(31, 92, 153)');
    assert.equal(
      await css(page, '.group-box', 'box-shadow'),
      'rgba(0, 0, 0, 0.08) 0px 1px 3px 0px',
    );
    await look(page, 'dark', 'plain');
    assert.equal(await css(page, '.tab-btn--active', 'background-color'), 'rgb(65, 63, 63)');
    assert.equal(await css(page, '.btn--reset', 'box-shadow'), 'none');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('keeps the right panel at 640 px, the left at 220 px or more, no page scroll', async () => {
    for (const width of [1400, 900, 600]) {
      const { page } = await open('/', { width, height: 600 });
      const right = await box(page, '.right-panel');
      const left = await box(page, '.left-panel');
      assert.equal(right.width, 640, `right panel at ${width}`);
      assert.ok(left.width >= 220, `left panel ${left.width} at ${width}`);
      if (width >= 860) assert.equal(left.width + right.width, width);
      assert.equal((await box(page, '.app')).width, Math.max(width, 740));
      await page.mouse.move(width / 2, 300);
      await page.mouse.wheel(400, 400);
      await page.waitForTimeout(100);
      assert.deepEqual(
        await page.evaluate(() => [window.scrollX, window.scrollY, document.body.scrollTop]),
        [0, 0, 0],
      );
      if (width === 600) await page.screenshot({ path: join(artifacts, 'main-narrow.png') });
      await page.close();
    }
  });

  it('limits the list to min(220 px, 40% of the window) and scrolls inside it', async () => {
    for (const [height, limit] of [
      [800, 220],
      [400, 160],
    ]) {
      const { page } = await open('/', { width: 1400, height });
      await dropImages(
        page,
        Array.from({ length: 30 }, (_, i) => [100 + i, 80, i]),
      );
      const list = await page.$eval('.image-list', (e) => [e.offsetHeight, e.scrollHeight]);
      assert.equal(list[0], limit, `list height at ${height}`);
      assert.ok(list[1] > list[0]);
      const frame = await box(page, '.preview-canvas-wrap');
      const panel = await box(page, '.left-panel');
      // The frame takes the rest of the column.
      assert.ok(Math.abs(frame.y + frame.height - (panel.y + panel.height - 14)) <= 1);
      await page.close();
    }
  });

  it('cuts a long status text with an ellipsis at 360 px', async () => {
    const { page } = await open('/');
    await page.evaluate(() => {
      window.__fake.answers.open_file_dialog = { reject: 'very long failure text '.repeat(20) };
    });
    await page.locator('.btn--open').first().click();
    await page.locator('.tab-status', { hasText: 'Dialog error: very long' }).waitFor();
    const s = await page.$eval('.tab-status', (e) => ({
      width: e.getBoundingClientRect().width,
      cut: e.scrollWidth > e.clientWidth,
      overflow: getComputedStyle(e).textOverflow,
    }));
    assert.deepEqual(s, { width: 360, cut: true, overflow: 'ellipsis' });
    await page.close();
  });

  it('shows the saved card over the whole window, tab bar included', async () => {
    const { page } = await open('/');
    await dropImages(page, [[640, 480, 1]]);
    await page.evaluate(() => (window.__fake.answers.crop_single = '/pics/crp_pics/a.png'));
    await page.locator('.tab-content:visible .btn--apply').click();
    const layer = await box(page, '.saved-popup');
    assert.deepEqual(layer, { x: 0, y: 0, width: 1400, height: 600 });
    await page.screenshot({ path: join(artifacts, 'main-saved.png') });
    await page.close();
  });

  it('a wheel over a number field never scrolls the page, also when disabled', async () => {
    const { page } = await open('/', { width: 1400, height: 360 });
    const panel = page.locator('.tab-content:visible .right-panel');
    const scrollTop = () => panel.evaluate((e) => e.scrollTop);
    const wheelOver = async (locator, dy) => {
      const b = await locator.boundingBox();
      await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
      await page.mouse.wheel(0, dy);
      await page.waitForTimeout(150);
    };
    const field = page.locator('.tab-content:visible .spin-input').first();
    assert.ok(await field.isDisabled());
    const before = await field.inputValue();
    await wheelOver(field, 100);
    assert.equal(await scrollTop(), 0);
    assert.equal(await field.inputValue(), before);
    // The panel itself does scroll under the wheel elsewhere.
    await wheelOver(page.locator('.tab-content:visible .top-bar'), 100);
    assert.ok((await scrollTop()) > 0);
    await panel.evaluate((e) => (e.scrollTop = 0));

    await dropImages(page, [[640, 480, 1]]);
    assert.ok(!(await field.isDisabled()));
    const value = Number(await field.inputValue());
    const step = Number(await field.getAttribute('step'));
    await wheelOver(field, 100);
    assert.equal(Number(await field.inputValue()), value - step);
    await wheelOver(field, -100);
    await wheelOver(field, -100);
    assert.equal(Number(await field.inputValue()), value + step);
    assert.equal(await scrollTop(), 0);

    // Typing: above the maximum shows the maximum; a fraction stays a fraction.
    const max = await field.getAttribute('max');
    await field.fill('');
    await field.pressSequentially('99999');
    assert.equal(await field.inputValue(), max);
    await field.selectText();
    await field.pressSequentially('2.5');
    assert.equal(await field.inputValue(), '2.5');
    await page.close();
  });
});

describe('other pages', () => {
  it('the built pages and style sheets name no outside address', () => {
    const files = [
      ...readdirSync(dist).filter((f) => f.endsWith('.html')),
      ...readdirSync(join(dist, 'assets'))
        .filter((f) => f.endsWith('.css'))
        .map((f) => join('assets', f)),
    ];
    assert.equal(files.length, 5);
    for (const f of files) {
      assert.doesNotMatch(
        readFileSync(join(dist, f), 'utf8'),
        /(https?:)?\/\/[a-z0-9-]+\.[a-z]/i,
        f,
      );
    }
  });

  it('the preview page links the base sheet only, with its body colours', async () => {
    const { page, problems } = await open('/preview');
    const sheets = await page.$$eval('link[rel=stylesheet]', (l) => l.length);
    assert.equal(sheets, 1);
    assert.equal(await css(page, 'body', 'background-color'), 'rgb(14, 14, 22)');
    assert.equal(await css(page, 'body', 'color'), 'rgb(216, 216, 240)');
    assert.equal(await page.title(), 'Tessera');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('an unknown nested path gets the not-found page with its fonts', async () => {
    const { page, problems, response } = await open('/no/such/page');
    assert.equal(response.status(), 404);
    await page.locator('h1').waitFor();
    assert.ok(await page.evaluate(() => document.fonts.check('13px Geist')));
    assert.deepEqual(
      problems.filter((p) => !p.includes('404')),
      [],
    );
    await page.close();
  });
});
