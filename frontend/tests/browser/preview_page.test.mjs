// The preview window's page in Chromium: the stored image or "No preview", and what closes it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, dropImages, png, browser_for_file } from './support.mjs';

const env = browser_for_file();

const dataUrl = (w, h, seed) => 'data:image/png;base64,' + png(w, h, seed).toString('base64');

/**
 * Opens the preview page with `stored` under "tessera_preview" (null: none), counting the
 * requests to close the page's own window.
 */
async function openPreview(stored) {
  const page = await env.browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  await page.goto(env.server.origin + '/preview');
  await page.evaluate((stored) => {
    if (stored === null) localStorage.removeItem('tessera_preview');
    else localStorage.setItem('tessera_preview', stored);
  }, stored);
  await page.reload();
  await page.evaluate(() => {
    window.__closes = 0;
    window.__TESSERA__.closeWindow = async (label) => {
      if (label === undefined) window.__closes++;
      return null;
    };
  });
  const closes = () => page.evaluate(() => window.__closes);
  return { page, problems, closes };
}

/** Space, Escape and the close event each ask once; other keys do not. */
async function keysAndEvent(page, closes) {
  for (const key of ['a', 'Enter', 'ArrowDown', 'Tab']) await page.keyboard.press(key);
  assert.equal(await closes(), 0);
  await page.keyboard.press('Space');
  assert.equal(await closes(), 1);
  await page.keyboard.press('Escape');
  assert.equal(await closes(), 2);
  await page.evaluate(() => window.__fake.fire('tessera://close-preview', null));
  assert.equal(await closes(), 3);
}

describe('preview page', () => {
  it('shows the stored image fitted, with the hint near the bottom; everything closes it', async () => {
    const { page, problems, closes } = await openPreview(dataUrl(1600, 900, 2));
    const img = page.locator('img');
    await img.waitFor();
    assert.equal(await img.getAttribute('alt'), 'Crop preview');
    assert.equal(await img.evaluate((e) => e.complete && e.naturalWidth), 1600);
    const b = await img.boundingBox();
    // 1400 x 600 window: the image fits whole into 600 - 32 px of height, centred.
    assert.equal(Math.round(b.height), 568);
    assert.equal(Math.round(b.x + b.width / 2), 700);
    assert.equal(await img.evaluate((e) => getComputedStyle(e).imageRendering), 'pixelated');
    const hint = page.getByText('Space / Esc / click to close');
    const h = await hint.boundingBox();
    assert.equal(Math.round(h.y + h.height), 590);
    assert.ok(Math.abs(h.x + h.width / 2 - 700) <= 1);
    assert.equal(await hint.evaluate((e) => getComputedStyle(e).color), 'rgb(85, 85, 85)');
    const wrap = page.locator('#root > div');
    assert.equal(
      await wrap.evaluate((e) => getComputedStyle(e).backgroundColor),
      'rgb(17, 17, 17)',
    );
    assert.equal(await wrap.evaluate((e) => getComputedStyle(e).cursor), 'pointer');
    await page.screenshot({ path: join(artifacts, 'preview-image.png') });

    await keysAndEvent(page, closes);
    await img.click();
    assert.equal(await closes(), 4);
    await page.mouse.click(20, 300); // beside the image
    assert.equal(await closes(), 5);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('without a stored image shows "No preview" and a click does not close it', async () => {
    const { page, problems, closes } = await openPreview(null);
    const wrap = page.locator('#root > div');
    assert.equal(await wrap.textContent(), 'No preview');
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(
      await wrap.evaluate((e) => getComputedStyle(e).backgroundColor),
      'rgb(26, 26, 26)',
    );
    assert.equal(await wrap.evaluate((e) => getComputedStyle(e).color), 'rgb(102, 102, 102)');
    await page.screenshot({ path: join(artifacts, 'preview-empty.png') });
    await page.mouse.click(700, 300);
    assert.equal(await closes(), 0);
    await keysAndEvent(page, closes);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('shows what the CROP tab stored before it opened the window', async () => {
    const main = await env.browser.context.newPage();
    await main.goto(env.server.origin + '/');
    const url = dataUrl(320, 240, 3);
    await main.evaluate((url) => (window.__fake.answers.get_crop_preview = url), url);
    await dropImages(main, [[640, 480, 1]]);
    await main.keyboard.press('Space');
    await main.waitForFunction(() => window.__fake.windows.some((w) => w.label === 'preview'));
    assert.equal(
      await main.evaluate(
        () => window.__fake.windows.find((w) => w.label === 'preview').options.url,
      ),
      '/preview',
    );
    // The preview window: another page of the same origin, sharing its storage.
    const preview = await env.browser.context.newPage();
    await preview.goto(env.server.origin + '/preview');
    assert.equal(await preview.locator('img').getAttribute('src'), url);
    await main.close();
    await preview.close();
  });
});
