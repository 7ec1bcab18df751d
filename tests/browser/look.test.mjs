// Labels, contrast and layout in light and dark, at 360 px and on a large screen;
// saves screenshots of each.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  closedPort, launchBrowser, openPage, repoRoot, saveScreenshotPath, startFixture, startServer, testTimeoutMs,
} from './lib/harness.mjs';

const sampleConfig = `{
  "listen": ":8080",
  "log": {
    "file": "zolveran.log",
    "level": "info"
  },
  "upstreams": [
    "10.0.0.2:9000",
    "10.0.0.3:9000"
  ],
  "workers": 4
}`;

// WCAG AA for normal text.
const minContrast = 4.5;

function luminance(rgb) {
  const [r, g, b] = rgb.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Foreground and background colour pairs the page uses for text.
async function colourPairs(page) {
  return page.evaluate(() => {
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    const pair = (name, fg, bg) => ({ name, fg: style(fg).color, bg: style(bg).backgroundColor });
    return [
      pair('body text on a panel', '#config-title', '#config-panel'),
      pair('hint on a panel', '#program-panel .hint', '#program-panel'),
      pair('primary button', '#ping-check', '#ping-check'),
      pair('button', '#program-start', '#program-start'),
      pair('editor text', '#config-editor', '#config-editor'),
      pair('failed activity', '#activity li.error .badge', '#activity li.error'),
      pair('up report', '#ping-result .badge', '#ping-result'),
      pair('unsaved mark', '#config-dirty', '#config-dirty'),
    ];
  });
}

describe('look and layout', { timeout: testTimeoutMs * 5 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  // A page with something in every panel: an edit, a success, a failure, a ping.
  async function busyPage(t, viewport) {
    const server = await startServer(t, { config: sampleConfig });
    const fixture = await startFixture(t, 200);
    const opened = await openPage(t, browser, server, { viewport });
    const { page } = opened;
    await page.locator('#program-start').click();
    await page.locator('#activity > li:nth-child(1)').waitFor();
    server.setPkillExit(3);
    await page.locator('#program-stop').click();
    await page.locator('#activity > li:nth-child(2)').waitFor();
    await page.locator('#ping-address').fill(fixture.bind);
    await page.locator('#ping-check').click();
    await page.locator('#ping-result[data-state="up"]').waitFor();
    await page.locator('#config-editor').press('End');
    await page.keyboard.type(' ');
    await page.locator('#config-dirty').waitFor();
    await page.evaluate(() => document.activeElement?.blur());
    return opened;
  }

  test('every control has a label and every outcome is announced', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const controls = await page.evaluate(() => [...document.querySelectorAll('input, textarea, select, button')].map((el) => {
      const byIds = (el.getAttribute('aria-labelledby') || '').split(' ').filter(Boolean)
        .map((id) => document.getElementById(id)?.textContent.trim()).join(' ');
      const byLabels = [...(el.labels || [])].map((label) => label.textContent.trim()).join(' ');
      const own = el.tagName === 'BUTTON' ? el.textContent.trim() : '';
      return { id: el.id, name: el.getAttribute('aria-label') || byIds || byLabels || own };
    }));
    assert.ok(controls.length >= 12, `${controls.length} controls`);
    assert.deepEqual(controls.filter((c) => !c.name), []);
    const live = await page.evaluate(() => ['config-status', 'config-check', 'activity', 'ping-result']
      .map((id) => document.getElementById(id).getAttribute('aria-live')));
    assert.deepEqual(live, ['polite', 'polite', 'polite', 'polite']);
    assert.equal(await page.getByRole('textbox', { name: 'Address' }).count(), 1);
    assert.equal(await page.getByRole('radio', { name: 'https' }).count(), 1);
    assert.equal(await page.getByRole('textbox', { name: /^Configuration file/ }).count(), 1);
  });

  for (const viewport of [{ width: 360, height: 800, label: 'narrow' }, { width: 1440, height: 960, label: 'wide' }]) {
    test(`readable at ${viewport.width} px in light and dark; screenshots`, { timeout: testTimeoutMs }, async (t) => {
      const { page } = await busyPage(t, { width: viewport.width, height: viewport.height });
      const backgrounds = {};
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        const width = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(width <= viewport.width, `${scheme}: page is ${width} px wide`);
        for (const { name, fg, bg } of await colourPairs(page)) {
          const ratio = contrast(fg, bg);
          assert.ok(ratio >= minContrast, `${scheme} ${name}: contrast ${ratio.toFixed(2)} (${fg} on ${bg})`);
        }
        backgrounds[scheme] = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        const file = saveScreenshotPath(`${scheme}-${viewport.label}.png`);
        await page.screenshot({ path: file, fullPage: true });
        assert.ok(fs.statSync(file).size > 1000);
        if (process.env.UPDATE_DOCS_SCREENSHOT && scheme === 'light' && viewport.label === 'wide') {
          fs.mkdirSync(path.join(repoRoot, 'docs'), { recursive: true });
          fs.copyFileSync(file, path.join(repoRoot, 'docs', 'screenshot.png'));
        }
      }
      assert.ok(luminance(backgrounds.light) > 0.8, `light background ${backgrounds.light}`);
      assert.ok(luminance(backgrounds.dark) < 0.05, `dark background ${backgrounds.dark}`);
    });
  }

  test('long messages wrap instead of widening the page at 360 px', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server, { viewport: { width: 360, height: 800 } });
    // A refused loopback address with a long unbroken path: a long message, no name lookup.
    await page.locator('#ping-address').fill(`127.0.0.1:${await closedPort()}/${'x'.repeat(300)}`);
    await page.locator('#ping-address').press('Enter');
    await page.locator('#ping-result[data-state="unreachable"]').waitFor();
    await page.locator('#config-editor').fill(`{"long": "${'x'.repeat(400)}", }`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 360);
  });
});
