// Number fields typed with real keys in Chromium: signs, an emptied field, "-0" and decimals
// in every field with a negative range, read back from the field and from the task that APPLY
// sends.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { browser_for_file, infos } from './support.mjs';

const env = browser_for_file();

const T = '.tab-content:not([style*="none"]) ';
const field = (page, label) =>
  page.locator(T + '.spin-row').filter({ has: page.locator(`.spin-label:text-is("${label}")`) });

/** The keys of one case, from a field that holds its start value and has been clicked. */
const CASES = [
  // [name, keys, text while focused, value held]
  ['a sign typed over the selected value', ['Control+A', '-', '5'], '-5', -5],
  [
    'backspace to empty, then a negative number',
    ['Control+A', 'Backspace', '-', '2', '5'],
    '-25',
    -25,
  ],
  ['"-0"', ['Control+A', '-', '0'], '-0', 0],
  ['a sign, then digits and a decimal', ['Control+A', '-', '2', '.', '5'], '-2.5', -2.5],
  ['a number below the minimum', ['Control+A', '-', '9', '9', '9'], null, 'min'],
];

async function typeKeys(page, label, keys) {
  const input = field(page, label).locator('input');
  await input.click();
  for (const k of keys) {
    if (k.length === 1) await page.keyboard.type(k);
    else await page.keyboard.press(k);
  }
  return input;
}

async function openPage() {
  const page = await env.browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  await page.goto(env.server.origin + '/');
  return { page, problems };
}

async function dropOne(page, w, h) {
  const records = infos([[w, h, 1]]);
  await page.evaluate((records) => {
    window.__fake.answers.get_image_info = ({ path }) => records.find((r) => r.path === path);
    window.__fake.fire('tessera://drag-drop', { paths: records.map((r) => r.path) });
  }, records);
  await page.locator(T + '.image-list__item').waitFor();
}

/** The last task that APPLY sent with the single command. */
async function appliedTask(page, command) {
  await page.evaluate((c) => (window.__fake.answers[c] = '/pics/out/a.png'), command);
  await page.locator(T + '.btn--apply').click();
  await page.locator('.saved-popup__ok').click();
  return page.evaluate(
    (c) => window.__fake.calls.filter((x) => x.cmd === c).slice(-1)[0].args.task,
    command,
  );
}

/** Runs every case on one field; `sent(task)` reads the field's value from a sent task. */
async function checkField(page, label, start, command, sent, decimals = true) {
  const min = Number(await field(page, label).locator('input').getAttribute('min'));
  for (const [name, keys, focusedText, held] of CASES) {
    if (!decimals && keys.includes('.')) continue;
    const input = await typeKeys(page, label, keys);
    const want = held === 'min' ? min : held;
    const what = `${label}: ${name}`;
    assert.equal(await input.inputValue(), focusedText ?? String(want), what + ' (while typing)');
    await input.blur();
    assert.equal(Number(await input.inputValue()), want, what + ' (after leaving the field)');
    assert.equal(sent(await appliedTask(page, command)), want, what + ' (in the task)');
    // Back to the start value for the next case.
    await typeKeys(page, label, ['Control+A', ...String(start)]);
    await input.blur();
    assert.equal(await input.inputValue(), String(start), what + ' (reset)');
  }
}

describe('typing into number fields', () => {
  it('REDUCE / RESIZE: "Resize %"', async () => {
    const { page, problems } = await openPage();
    await page.click('.tab-btn:has-text("REDUCE / RESIZE")');
    await dropOne(page, 400, 300);
    // A format of its own keeps APPLY enabled while "Resize %" passes through 0.
    await page.locator(T + '.format-row:has-text("PNG")').click();
    await typeKeys(page, 'Resize %', ['Control+A', '1', '0']);
    await checkField(page, 'Resize %', 10, 'reduce_single', (t) => t.resize_pct);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('WATERMARK: "Tilt X°", "Tilt Y°" and "Rotate Z°"', async () => {
    const { page, problems } = await openPage();
    await page.click('.tab-btn:has-text("WATERMARK")');
    await dropOne(page, 400, 300);
    const [wm] = infos([[50, 40, 2]]);
    await page.evaluate((wm) => {
      window.__fake.answers.open_file_dialog = wm.path;
      window.__fake.answers.get_image_info = () => wm;
    }, wm);
    await page.locator(T + '.btn:has-text("Choose Watermark")').click();
    await page.locator(T + '.btn--wm-loaded').waitFor();
    const keys = { 'Tilt X°': 'rotate_x', 'Tilt Y°': 'rotate_y', 'Rotate Z°': 'rotate_z' };
    for (const [label, key] of Object.entries(keys)) {
      await typeKeys(page, label, ['Control+A', '1', '0']);
      await checkField(page, label, 10, 'merge_single', (t) => t[key]);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('CROP: X and Y without size constraints', async () => {
    const { page, problems } = await openPage();
    await dropOne(page, 400, 300);
    await page.locator(T + '.size-constraint-row').click();
    // Both limits are the longer side, 400; the default crop is 200 by 150.
    const rows = { 'X : max 200': 'x1', 'Y : max 250': 'y1' };
    for (const [label, key] of Object.entries(rows)) {
      await typeKeys(page, label, ['Control+A', '1', '0']);
      // Integer coordinates only: a fraction would be refused by the command.
      await checkField(page, label, 10, 'crop_single', (t) => t[key], false);
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
});
