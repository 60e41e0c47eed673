// The shared check rows in Chromium: a click on the read-only box itself and a click on the
// row's text both leave the box showing the tab's state, and APPLY sends that state.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { dropImages, browser_for_file } from './support.mjs';

const env = browser_for_file();

const tab = '.tab-content:not([style*="none"]) ';

it('"Keep original files" and the presets follow clicks on the box and on the text', async () => {
  const page = await env.browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(env.server.origin + '/');
  await dropImages(page, [[640, 480, 1]]);
  await page.evaluate(() => (window.__fake.answers.crop_single = '/pics/a.png'));

  /** Clicks APPLY and returns the arguments of the crop_single call it made. */
  const apply = async () => {
    const before = await page.evaluate(() => window.__fake.calls.length);
    await page.locator(tab + '.btn--apply').click();
    await page.locator('.saved-popup button', { hasText: 'OK' }).click();
    return page.evaluate(
      (n) => window.__fake.calls.slice(n).find((c) => c.cmd === 'crop_single').args,
      before,
    );
  };

  const keep = page.locator(tab + '.option-row', { hasText: 'Keep original files' });
  const keepBox = keep.locator('input');
  assert.equal(await keepBox.isChecked(), true);
  // (box clicked, text clicked) -> shown and sent
  for (const [target, expected] of [
    [keepBox, false],
    [keepBox, true],
    [keep.locator('.option-label'), false],
    [keep.locator('.option-label'), true],
    [keepBox, false],
  ]) {
    await target.click();
    assert.equal(await keepBox.isChecked(), expected);
    const args = await apply();
    assert.equal(args.keepOriginal, expected);
    assert.equal(await keepBox.isChecked(), expected);
  }

  const preset = (label) => page.locator(tab + '.presets-group label', { hasText: label });
  const ticked = () =>
    page.locator(tab + '.presets-group input').evaluateAll((l) => l.map((i) => i.checked));
  // A preset's box: a click ticks it, a second click keeps it ticked.
  await preset('Bottom-Right').locator('input').click();
  assert.deepEqual(await ticked(), [false, false, false, true, false]);
  await preset('Bottom-Right').locator('input').click();
  assert.deepEqual(await ticked(), [false, false, false, true, false]);
  let task = (await apply()).task;
  assert.deepEqual([task.x1, task.y1, task.x2, task.y2], [320, 240, 640, 480]);
  await preset('Top-Left').locator('.preset-label').click();
  assert.deepEqual(await ticked(), [true, false, false, false, false]);
  await preset('Center').locator('input').click();
  assert.deepEqual(await ticked(), [false, false, false, false, true]);
  task = (await apply()).task;
  assert.deepEqual([task.x1, task.y1, task.x2, task.y2], [160, 120, 480, 360]);
  assert.deepEqual(problems, []);
  await page.close();
});
