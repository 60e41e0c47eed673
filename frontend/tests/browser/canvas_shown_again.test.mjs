// The CROP and WATERMARK canvases after their tab was hidden, in Chromium: a web view may drop a
// hidden canvas's pixels, or the decoded data of a large image, and the picture must come back
// when the tab is shown again. Both losses are made here while the tab is hidden.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { browser_for_file, infos, png } from './support.mjs';

const env = browser_for_file();

const T = '.tab-content:not([style*="none"]) ';

/**
 * Runs in the page before its scripts: images can be marked as dropped, and a dropped image
 * draws nothing until it has been decoded again, as a web view that released its decoded
 * data behaves.
 */
function dropDecodedImages() {
  const drawn = new Set();
  window.__drawnImages = drawn;
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (image, ...rest) {
    if (image instanceof HTMLImageElement) {
      drawn.add(image);
      if (image.__dropped) return;
    }
    return draw.call(this, image, ...rest);
  };
  const decode = HTMLImageElement.prototype.decode;
  HTMLImageElement.prototype.decode = function () {
    return decode.call(this).then(() => {
      this.__dropped = false;
    });
  };
}

/** All pixels of the shown tab's canvas, as one text. */
const pixels = (page) =>
  page.$eval(T + '.preview-canvas', (c) =>
    Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data).join(','),
  );

async function openTab(tabName, { dropDecoded }) {
  const page = await env.browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(String(e)));
  if (dropDecoded) await page.addInitScript(dropDecodedImages);
  await page.goto(env.server.origin + '/');
  await page.click(`.tab-btn:text-is("${tabName}")`);
  const records = infos([[1200, 900, 1]]);
  const wm = infos([[60, 30, 2]])[0];
  const wmUrl = 'data:image/png;base64,' + png(60, 30, 2).toString('base64');
  await page.evaluate(
    ({ records, wm, wmUrl }) => {
      const all = [...records, wm];
      window.__fake.answers.get_image_info = ({ path }) => all.find((r) => r.path === path);
      window.__fake.answers.open_file_dialog = wm.path;
      window.__fake.answers.get_image_data_url = wmUrl;
      window.__fake.fire('tessera://drag-drop', { paths: records.map((r) => r.path) });
    },
    { records, wm, wmUrl },
  );
  await page.locator(T + '.image-list__item').waitFor();
  if (tabName === 'WATERMARK') {
    await page.locator(T + '.btn:has-text("Choose Watermark")').click();
    await page.locator(T + '.btn--wm-loaded').waitFor();
  }
  // The picture is drawn once its images have loaded: wait until the canvas stops changing.
  let last = '';
  await page.waitForFunction(() => document.readyState === 'complete');
  for (;;) {
    await page.waitForTimeout(200);
    const now = await pixels(page);
    if (now === last && /[1-9]/.test(now)) break;
    last = now;
  }
  return { page, problems, picture: last };
}

/** Shows REDUCE / RESIZE, runs `whileHidden` on the hidden canvas's page, shows the tab again. */
async function hideAndShow(page, tabName, whileHidden) {
  await page.click('.tab-btn:text-is("REDUCE / RESIZE")');
  await page.evaluate(whileHidden, tabName);
  await page.click(`.tab-btn:text-is("${tabName}")`);
}

// The hidden tab's canvas loses its pixels.
function wipeCanvas() {
  for (const c of document.querySelectorAll('.preview-canvas')) {
    c.getContext('2d').clearRect(0, 0, c.width, c.height);
  }
}

describe('a canvas shown again', () => {
  for (const tabName of ['CROP', 'WATERMARK']) {
    it(`${tabName}: draws its picture again after its pixels were dropped`, async () => {
      const { page, problems, picture } = await openTab(tabName, { dropDecoded: false });
      await hideAndShow(page, tabName, wipeCanvas);
      await page.waitForFunction((p) => {
        const c = document.querySelector('.tab-content:not([style*="none"]) .preview-canvas');
        return (
          Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data).join(',') === p
        );
      }, picture);
      assert.deepEqual(problems, []);
      await page.close();
    });

    it(`${tabName}: decodes its images again when their decoded data was dropped`, async () => {
      const { page, problems, picture } = await openTab(tabName, { dropDecoded: true });
      await hideAndShow(page, tabName, () => {
        for (const c of document.querySelectorAll('.preview-canvas')) {
          c.getContext('2d').clearRect(0, 0, c.width, c.height);
        }
        for (const image of window.__drawnImages) image.__dropped = true;
      });
      await page.waitForFunction((p) => {
        const c = document.querySelector('.tab-content:not([style*="none"]) .preview-canvas');
        return (
          Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data).join(',') === p
        );
      }, picture);
      assert.deepEqual(problems, []);
      await page.close();
    });
  }
});
