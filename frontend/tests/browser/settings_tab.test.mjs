// The SETTINGS tab in Chromium: the appearance rows set the root attributes and are written to
// the store; the update card through its states, its client loaded only at the first check.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, browser_for_file } from './support.mjs';

const env = browser_for_file();

async function openSettings() {
  const page = await env.browser.context.newPage();
  const problems = [];
  const scripts = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()));
  page.on('request', (r) => r.url().endsWith('.js') && scripts.push(new URL(r.url()).pathname));
  await page.goto(env.server.origin + '/');
  // The store has been read (an empty one) before the first change.
  await page.waitForFunction(
    () => window.__fake.calls.filter((c) => c.cmd === 'plugin:store|get').length === 3,
  );
  await page.click('.tab-btn:has-text("SETTINGS")');
  return { page, problems, scripts };
}

const attrs = (page) =>
  page.evaluate(() => [
    document.documentElement.getAttribute('data-theme'),
    document.documentElement.getAttribute('data-style'),
  ]);
const row = (page, text) => page.locator('.settings-row', { hasText: text });
const shown = (page) =>
  page.locator('.appearance-card input').evaluateAll((l) => l.map((i) => i.checked));
const written = (page) =>
  page.evaluate(() =>
    window.__fake.calls
      .filter((c) => c.cmd === 'plugin:store|set')
      .map((c) => c.args.key + '=' + c.args.value),
  );

it('the four looks from the rows, each written to the store; screenshots', async () => {
  const { page, problems } = await openSettings();
  assert.deepEqual(await attrs(page), ['light', 'neomorphic']);
  assert.equal(
    await page.locator('.settings-tab').evaluate((e) => getComputedStyle(e).display),
    'grid',
  );
  // The Appearance card in the first cell, the Update card in the second, both at least 132 px.
  const cards = await page.locator('.settings-group').evaluateAll((l) =>
    l.map((e) => {
      const r = e.getBoundingClientRect();
      return { cls: e.className, x: r.x, y: r.y, right: r.right, tall: r.height >= 132 };
    }),
  );
  assert.deepEqual(
    cards.map((c) => [c.cls, c.tall]),
    [
      ['settings-group appearance-card', true],
      ['settings-group update-card', true],
    ],
  );
  assert.equal(cards[0].x, 24);
  assert.equal(cards[1].y, cards[0].y);
  assert.equal(Math.round(cards[1].x - cards[0].right), 18);

  // (clicked: the box or the text) -> look, boxes
  const steps = [
    ['light', null, ['light', 'neomorphic'], [false, false, false], []],
    [
      'dark',
      ['Dark mode', 'input'],
      ['dark', 'neomorphic'],
      [false, true, false],
      ['darkMode=true'],
    ],
    [
      'plain-dark',
      ['Plain theme', '.option-label'],
      ['dark', 'plain'],
      [false, true, true],
      ['plainTheme=true'],
    ],
    [
      'plain-light',
      ['Dark mode', '.option-label'],
      ['light', 'plain'],
      [false, false, true],
      ['darkMode=false'],
    ],
  ];
  let expectWritten = [];
  for (const [name, click, look, boxes, writes] of steps) {
    if (click) await row(page, click[0]).locator(click[1]).click();
    assert.deepEqual(await attrs(page), look, name);
    assert.deepEqual(await shown(page), boxes, name);
    expectWritten = [...expectWritten, ...writes];
    assert.deepEqual(await written(page), expectWritten, name);
    await page.mouse.move(1390, 590);
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(artifacts, `settings-${name}.png`) });
  }

  // Auto mode dims "Dark mode"; a click on its box or text changes nothing.
  await row(page, 'Auto mode').locator('input').click();
  const dark = await shown(page);
  assert.equal(dark[0], true);
  assert.equal(
    await row(page, 'Dark mode').getAttribute('class'),
    'settings-row settings-row--disabled',
  );
  assert.equal(await row(page, 'Dark mode').evaluate((e) => getComputedStyle(e).opacity), '0.4');
  await row(page, 'Dark mode').locator('input').click({ force: true });
  await row(page, 'Dark mode').locator('.option-label').click();
  assert.deepEqual(await shown(page), dark);
  await page.screenshot({ path: join(artifacts, 'settings-auto.png') });
  await row(page, 'Auto mode').locator('.option-label').click();
  assert.deepEqual(await shown(page), [false, dark[1], true]);
  assert.equal(await row(page, 'Dark mode').getAttribute('class'), 'settings-row');
  assert.deepEqual(problems, []);
  await page.close();
});

it('the update card: check, offer, progress; the updater client loads at the first check', async () => {
  const { page, problems, scripts } = await openSettings();
  const updaterLoaded = () => scripts.some((s) => /\/updater-[^/]*\.js$/.test(s));
  const processLoaded = () => scripts.some((s) => /\/process-[^/]*\.js$/.test(s));
  assert.equal(updaterLoaded(), false);
  await page.evaluate(() => {
    window.__fake.answers['plugin:updater|check'] = { rid: 3, version: '0.2.0' };
    // The download reports through the channel that the page registers and does not finish.
    window.__TESSERA__.channel = (h) => {
      window.__download = h;
      return 5;
    };
    window.__fake.answers['plugin:updater|download_and_install'] = () => new Promise(() => {});
  });
  await page.click('button:has-text("Check for updates")');
  const feedback = page.locator('.update-card .settings-feedback--ok');
  assert.equal(await feedback.textContent(), 'New Version 0.2.0 available. Update?');
  assert.equal(updaterLoaded(), true);
  await page.mouse.move(1390, 590);
  await page.screenshot({ path: join(artifacts, 'settings-update-available.png') });

  await page.click('.update-card button:has-text("Update")');
  await page.waitForFunction(() => window.__download);
  await page.evaluate(() => {
    window.__download({ event: 'Started', data: { contentLength: 2000 } });
    window.__download({ event: 'Progress', data: { chunkLength: 500 } });
  });
  assert.equal(
    await page.locator('.update-card .settings-hint').textContent(),
    'Downloading update... 25%',
  );
  await page.waitForTimeout(300); // the bar eases to its width
  const track = await page.locator('.update-progress-track').boundingBox();
  const bar = await page.locator('.update-progress-bar').boundingBox();
  assert.ok(Math.abs(bar.width - track.width / 4) < 1, `${bar.width} of ${track.width}`);
  assert.equal(track.height, 8);
  await page.screenshot({ path: join(artifacts, 'settings-downloading.png') });
  assert.equal(processLoaded(), false);
  assert.deepEqual(
    await page.evaluate(() =>
      window.__fake.calls.filter((c) => c.cmd.startsWith('plugin:updater')).map((c) => c.cmd),
    ),
    ['plugin:updater|check', 'plugin:updater|check', 'plugin:updater|download_and_install'],
  );
  assert.deepEqual(problems, []);
  await page.close();
});

it('a check without a connection ends in "No updates available"', async () => {
  const { page } = await openSettings();
  await page.evaluate(() => {
    window.__fake.answers['plugin:updater|check'] = { reject: 'error sending request' };
  });
  await page.click('button:has-text("Check for updates")');
  assert.equal(
    await page.locator('.update-card .settings-feedback--ok').textContent(),
    'No updates available',
  );
  assert.equal(await page.locator('.update-card button').count(), 0);
  await page.close();
});
