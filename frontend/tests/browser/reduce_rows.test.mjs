// The REDUCE / RESIZE tab and the CROP corner row in Chromium: a click on a read-only check
// box itself (not on its text) leaves the box showing the tab's state.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, infos, browser_for_file } from './support.mjs';

const env = browser_for_file();

const tab = '.tab-content:not([style*="none"]) ';

it('format, "Keep ratio" and "Size constraints:" boxes follow clicks on the boxes', async () => {
  const page = await env.browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(env.server.origin + '/');
  const corner = page.locator(tab + '.size-constraint-row input');
  await corner.click();
  assert.equal(await corner.isChecked(), false);
  assert.equal(
    await page
      .locator(tab + '.spin-label')
      .first()
      .textContent(),
    'Width: Max 9999',
  );

  await page.click('.tab-btn:has-text("REDUCE / RESIZE")');
  const records = infos([[400, 300, 1]]);
  await page.evaluate((records) => {
    window.__fake.answers.get_image_info = ({ path }) => records.find((r) => r.path === path);
    window.__fake.fire('tessera://drag-drop', { paths: records.map((r) => r.path) });
  }, records);
  await page.locator(tab + '.image-list__item').waitFor();
  const boxes = page.locator(tab + '.format-row input');
  const shown = () => boxes.evaluateAll((l) => l.map((i) => i.checked));
  await boxes.nth(0).click();
  assert.deepEqual(await shown(), [true, false, false, false, false]);
  await boxes.nth(3).click();
  assert.deepEqual(await shown(), [false, false, false, true, false]);
  await boxes.nth(3).click();
  assert.deepEqual(await shown(), [false, false, false, true, false]);
  assert.equal(await page.locator(tab + '.btn--apply').isEnabled(), true);

  const ratio = page.locator(tab + '.size-constraint-row input');
  await ratio.click();
  assert.equal(await ratio.isChecked(), false);
  assert.equal(
    await page
      .locator(tab + '.spin-row')
      .nth(2)
      .locator('input')
      .isEnabled(),
    true,
  );
  await ratio.click();
  assert.equal(await ratio.isChecked(), true);
  assert.equal(
    await page
      .locator(tab + '.spin-row')
      .nth(2)
      .locator('input')
      .isEnabled(),
    false,
  );
  await page.screenshot({ path: join(artifacts, 'reduce-tab.png') });
  assert.deepEqual(problems, []);
  await page.close();
});
