// Labels, contrast and layout in light and dark, at 360 px and on a large screen;
// saves screenshots of each.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  closedPort, launchBrowser, openPage, repoRoot, saveScreenshotPath, startServer, testTimeoutMs,
} from './lib/harness.mjs';

const axePath = fileURLToPath(new URL('./node_modules/axe-core/axe.min.js', import.meta.url));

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
      pair('what a button runs', '#program-restart-runs', '#program-panel'),
      pair('a program not found', '#program-start-runs .not-found', '#program-panel'),
      pair('a save not applied', '#program-stale strong', '#program-stale'),
      pair('primary button', '#ping-check', '#ping-check'),
      pair('button', '#program-start', '#program-start'),
      pair('editor text', '#config-editor', '#config-frame'),
      pair('failed activity', '#activity li.error .badge', '#activity li.error'),
      pair('up report', '#ping-result .badge', '#ping-result'),
      pair('unsaved mark', '#config-dirty', '#config-dirty'),
      pair('line numbers', '#config-gutter', '#config-frame'),
      pair('status line', '#program-state', '#program-status'),
      pair('process details', '#program-processes .process-details', '#program-status'),
      pair('removed line', '#changes-rows tr.removed td:nth-child(4)', '#changes-rows tr.removed td'),
      pair('added line', '#changes-rows tr.added td:nth-child(4)', '#changes-rows tr.added td'),
      pair('added sign', '#changes-rows tr.added td:nth-child(3)', '#changes-rows tr.added td'),
      pair('stored line number', '#changes-rows tr.removed td:nth-child(1)', '#changes-rows tr.removed td'),
      pair('ping history', '#ping-history .summary', '#ping-history li'),
      pair('ping history time', '#ping-history time', '#ping-history li'),
      pair('ping history message', '#ping-history li.warning .message', '#ping-history li.warning'),
    ];
  });
}

describe('look and layout', { timeout: testTimeoutMs * 5 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  // The same picture on every run: a fixed clock and time zone, a fixed status, and
  // fixed ping reports (the relay itself is tested in ping.test.mjs).
  const shownAt = new Date('2026-12-21T11:31:18Z');
  const fixedStatus = {
    running: true,
    processes: [{
      pid: 4242, state: 'sleeping', started: '2026-12-21T11:30:05Z', uptime_seconds: 73,
      resident_bytes: 1437696, command: ['zolveran'], started_by_server: true,
    }],
    programs: {
      restart: { command: './zolveran', path: '/srv/zolveran/zolveran' },
      start: { command: 'zolveran', path: null },
    },
    history: { enabled: true, error: null },
  };
  const pingReports = {
    'api.example.test:8080': [200, { data: { now: Math.floor(shownAt / 1000), ns1: '200 OK' }, msg: '服务器已启动并正常运行' }],
    'api.example.test:8081': [502, { msg: '服务器响应异常: 404 Not Found' }],
    '10.0.0.9:8080': [503, { msg: '无法连接到服务器: Get "http://10.0.0.9:8080/_ping": context deadline exceeded' }],
  };

  // A page with something in every panel: an edit with its changes shown, a success, a
  // failure, the status, three pings.
  async function busyPage(t, viewport) {
    const server = await startServer(t, { config: sampleConfig });
    const opened = await openPage(t, browser, server, { viewport, timezoneId: 'UTC', locale: 'en-GB' });
    const { page } = opened;
    await page.clock.setFixedTime(shownAt);
    await page.route('**/api/status', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(fixedStatus) }));
    await page.route('**/_ping?*', (route) => {
      const [status, report] = pingReports[new URL(route.request().url()).searchParams.get('bind')];
      return route.fulfill({ status, contentType: 'application/json', body: `${JSON.stringify(report)}\n` });
    });
    await page.locator('#program-start').click();
    await page.locator('#activity > li:nth-child(1)').waitFor();
    server.setPkillExit(3);
    await page.locator('#program-stop').click();
    await page.locator('#activity > li:nth-child(2)').waitFor();
    await page.locator('#program-status[data-state="running"]').waitFor();
    for (const [index, bind] of ['10.0.0.9:8080', 'api.example.test:8081', 'api.example.test:8080'].entries()) {
      await page.locator('#ping-address').fill(bind);
      await page.locator('#ping-check').click();
      await page.locator(`#ping-history > li:nth-child(${index + 1})`).waitFor();
    }
    // A save newer than the running program (started at 11:30:05 by the fixed status).
    await page.locator('#config-save').click();
    await page.locator('#config-status.success').waitFor();
    await page.locator('#program-stale').waitFor();
    await page.locator('#config-editor').fill(sampleConfig.replace('"level": "info"', '"level": "debug"').replace('"workers": 4', '"workers": 8'));
    await page.locator('#config-changes-toggle').click();
    await page.locator('#changes-rows tr.added').first().waitFor();
    await page.evaluate(() => document.activeElement?.blur());
    return opened;
  }

  // Runs axe-core (served from node_modules, not the network) on the page as it is:
  // every violation, with where. None is allowed, serious or minor.
  async function axeFindings(page) {
    // Evaluated, not added as a script tag: the page's policy refuses inline scripts.
    if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(fs.readFileSync(axePath, 'utf8'));
    const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations);
    return violations.map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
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
        // Panels beside the editor follow each other at the grid's gap, whatever its height.
        const gaps = await page.evaluate(() => {
          const box = (id) => document.getElementById(id).getBoundingClientRect();
          return { between: box('ping-panel').top - box('program-panel').bottom, unit: parseFloat(getComputedStyle(document.querySelector('main')).rowGap) };
        });
        assert.ok(Math.abs(gaps.between - gaps.unit) < 1, `${scheme}: ${gaps.between} px between Program and Ping (gap ${gaps.unit} px)`);
        backgrounds[scheme] = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        const file = saveScreenshotPath(`${scheme}-${viewport.label}.png`);
        await page.screenshot({ path: file, fullPage: true });
        assert.ok(fs.statSync(file).size > 1000);
        if (process.env.UPDATE_DOCS_SCREENSHOT && viewport.label === 'wide') {
          fs.mkdirSync(path.join(repoRoot, 'docs'), { recursive: true });
          fs.copyFileSync(file, path.join(repoRoot, 'docs', scheme === 'light' ? 'screenshot.png' : 'screenshot-dark.png'));
        }
      }
      assert.ok(luminance(backgrounds.light) > 0.8, `light background ${backgrounds.light}`);
      assert.ok(luminance(backgrounds.dark) < 0.05, `dark background ${backgrounds.dark}`);
    });
  }

  // A history as a busy server might keep it; the newest is the file the server holds.
  const historyTexts = {
    14: sampleConfig,
    13: sampleConfig.replace('"workers": 4', '"workers": 6'),
    12: sampleConfig.replace('"level": "info"', '"level": "debug"').replace('"workers": 4', '"workers": 6'),
    11: sampleConfig.replace('    "10.0.0.3:9000"\n', '    "10.0.0.3:9000",\n    "10.0.0.4:9000"\n'),
    10: sampleConfig.replace('":8080"', '":8081"'),
  };
  const historyList = [
    [14, '2026-12-21T11:29:40.512Z', 'save', 'alice', '10.0.0.7', null],
    [13, '2026-12-21T09:12:03.077Z', 'restore', 'bob', '10.0.0.12', 11],
    [12, '2026-12-20T17:45:51.930Z', 'save', 'alice', '10.0.0.7', null],
    [11, '2026-12-20T08:02:14.000Z', 'external', null, null, null],
    [10, '2026-12-19T16:30:27.645Z', 'save', null, '127.0.0.1', null],
  ].map(([id, time, action, user, client, restoredFrom]) => ({
    action, bytes: Buffer.byteLength(historyTexts[id]), client, id, requests: [], restored_from: restoredFrom,
    sha256: createHash('sha256').update(historyTexts[id]).digest('hex'), time, user,
  }));

  async function historyPage(t) {
    const opened = await busyPage(t, { width: 1440, height: 960 });
    const { page } = opened;
    await page.route('**/api/config/history', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(historyList) }));
    await page.route('**/api/config/history/*', (route) => {
      const id = new URL(route.request().url()).pathname.split('/').pop();
      return route.fulfill({ contentType: 'application/json', body: historyTexts[id] });
    });
    await page.locator('#history-refresh').click();
    await page.locator('#history-rows > tr[data-id="14"]').waitFor();
    await page.getByRole('button', { name: 'Show version 12' }).click();
    await page.locator('#version-changes-rows tr.added').first().waitFor();
    return opened;
  }

  test('the History panel in light and dark: readable, axe-clean, screenshots', { timeout: testTimeoutMs }, async (t) => {
    const { page } = await historyPage(t);
    const findings = {};
    const shots = {};
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      if (scheme === 'dark') {
        // The confirmation of a restore, with the lines it changes.
        await page.getByRole('button', { name: 'Show version 11' }).click();
        await page.locator('#version-title', { hasText: 'Version 11' }).waitFor();
        await page.locator('#version-restore').click();
        await page.locator('#restore-changes-rows tr.added').first().waitFor();
      }
      await page.evaluate(() => document.activeElement?.blur());
      findings[scheme] = await axeFindings(page);
      const pairs = await page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        const pair = (name, fg, bg) => ({ name, fg: style(fg).color, bg: style(bg).backgroundColor });
        return [
          pair('version row', '#history-rows td', '#history-panel'),
          pair('shown version row', '#history-rows tr[aria-current="true"] td', '#history-rows tr[aria-current="true"] td'),
          pair('current mark', '#history-rows .current-mark', '#history-panel'),
          pair('version text', '#version-text', '#version-text'),
          pair('added line', '#version-changes-rows tr.added td:nth-child(4)', '#version-changes-rows tr.added td'),
        ];
      });
      for (const { name, fg, bg } of pairs) {
        const ratio = contrast(fg, bg);
        assert.ok(ratio >= minContrast, `${scheme} ${name}: contrast ${ratio.toFixed(2)} (${fg} on ${bg})`);
      }
      const file = saveScreenshotPath(`history-${scheme}.png`);
      await page.locator('#history-panel').screenshot({ path: file });
      shots[scheme] = file;
    }
    assert.deepEqual(findings, { light: [], dark: [] });
    // The rows as the locale writes them (en-GB, UTC), who and where as the server gave them.
    const rows = await page.locator('#history-rows > tr').evaluateAll((list) => list.map((row) => [...row.cells].slice(0, 6).map((c) => c.textContent).join(' | ')));
    assert.deepEqual(rows, [
      '14 (current) | 21/12/2026, 11:29:40 | alice | 10.0.0.7 | 166 B | save',
      '13 | 21/12/2026, 09:12:03 | bob | 10.0.0.12 | 166 B | restore of version 11',
      '12 | 20/12/2026, 17:45:51 | alice | 10.0.0.7 | 167 B | save',
      '11 | 20/12/2026, 08:02:14 | no sign-in | outside the server | 187 B | edited outside the server',
      '10 | 19/12/2026, 16:30:27 | no sign-in | 127.0.0.1 | 166 B | save',
    ]);
    if (process.env.UPDATE_DOCS_SCREENSHOT) {
      fs.copyFileSync(shots.light, path.join(repoRoot, 'docs', 'history.png'));
      fs.copyFileSync(shots.dark, path.join(repoRoot, 'docs', 'history-dark.png'));
    }
  });

  // A fleet in every state a node can be in; web-5 leaves the list at the second look.
  const fleetNode = (name, address, fields) => ({
    address, applied_at: '2026-12-21T11:29:41Z', applied_revision: 41, apply_error: null, file_differs: false,
    name, pids: [], running: false, up_to_date: false, version: 'config-server 1.0.0 (4662b78)', ...fields,
  });
  function fleetListing(server, withFifth) {
    const nodes = [
      fleetNode('web-1', `${server.url}/`, { running: true, pids: [4242], up_to_date: true }),
      fleetNode('web-2', 'http://127.0.0.2:45524/', { applied_revision: 40, applied_at: '2026-12-21T11:02:13Z' }),
      fleetNode('web-3', 'http://127.0.0.3:45524/', { file_differs: true, running: true, pids: [5120, 5121] }),
      fleetNode('web-4', 'http://127.0.0.4:45524/', {
        applied_revision: 40, running: true, pids: [733],
        apply_error: 'revision 41: cannot write config.json: No space left on device',
      }),
      fleetNode('web-6', 'javascript:alert(1)', { applied_revision: 0, applied_at: null }),
    ];
    if (withFifth) nodes.splice(4, 0, fleetNode('web-5', 'http://127.0.0.5:45524/', { up_to_date: true, running: true, pids: [90] }));
    return { nodes, revision: 41 };
  }

  test('the Fleet panel in light and dark: every state of a node, readable, axe-clean, screenshots', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    let looks = 0;
    const { page } = await openPage(t, browser, server, {
      viewport: { width: 1440, height: 960 }, timezoneId: 'UTC', locale: 'en-GB',
      prepare: async (p) => {
        await p.clock.setFixedTime(shownAt);
        await p.route('**/api/fleet', (route) => {
          looks++;
          return route.fulfill({ contentType: 'application/json', body: JSON.stringify(fleetListing(server, looks === 1)) });
        });
      },
    });
    await page.locator('#fleet-rows > tr[data-name="web-5"]').waitFor();
    await page.locator('#fleet-refresh').click();
    await page.locator('#fleet-rows > tr.gone[data-name="web-5"]').waitFor();
    const rows = await page.locator('#fleet-rows > tr').evaluateAll((list) => list.map((row) => (
      [...row.cells].map((c) => c.textContent).join(' | '))));
    assert.deepEqual(rows, [
      'web-1 (this server) | Up to date | 41 | 21/12/2026, 11:29:41 | Running · pid 4242 | config-server 1.0.0 (4662b78)',
      'web-2 | Behind: revision 40 of 41 | 40 | 21/12/2026, 11:02:13 | Stopped | config-server 1.0.0 (4662b78)',
      'web-3 | File edited by hand: it differs from revision 41 | 41 | 21/12/2026, 11:29:41 | Running · pids 5120, 5121 | config-server 1.0.0 (4662b78)',
      'web-4 | Could not apply revision 41: cannot write config.json: No space left on device | 40 | 21/12/2026, 11:29:41 | Running · pid 733 | config-server 1.0.0 (4662b78)',
      'web-5 | No longer registered since 11:31:18 | 41 | 21/12/2026, 11:29:41 | — | config-server 1.0.0 (4662b78)',
      'web-6 javascript:alert(1) | Behind: revision 41 not applied yet | none yet | never | Stopped | config-server 1.0.0 (4662b78)',
    ]);
    assert.equal(await page.locator('#fleet-state').textContent(),
      'Revision 41 · 5 nodes registered, 1 up to date · 1 no longer registered.');
    // Only a web address is a link.
    assert.deepEqual(await page.locator('#fleet-rows a').evaluateAll((list) => list.map((a) => a.href)), [
      `${server.url}/`, 'http://127.0.0.2:45524/', 'http://127.0.0.3:45524/', 'http://127.0.0.4:45524/', 'http://127.0.0.5:45524/',
    ]);
    const findings = {};
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.evaluate(() => document.activeElement?.blur());
      findings[scheme] = await axeFindings(page);
      const pairs = await page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        const pair = (name, fg, bg) => ({ name, fg: style(fg).color, bg: style(bg).backgroundColor });
        return [
          pair('node link', '#fleet-rows tr[data-name="web-2"] a', '#fleet-panel'),
          pair('this server', '#fleet-rows .here-mark', '#fleet-panel'),
          pair('up to date', '#fleet-rows .state.success', '#fleet-panel'),
          pair('behind', '#fleet-rows .state.warning', '#fleet-panel'),
          pair('not applied', '#fleet-rows .state.error', '#fleet-panel'),
          pair('gone node', '#fleet-rows tr.gone td', '#fleet-rows tr.gone td'),
          pair('gone node link', '#fleet-rows tr.gone a', '#fleet-rows tr.gone td'),
          pair('address not a link', '#fleet-rows .address', '#fleet-panel'),
          pair('summary', '#fleet-state', '#fleet-panel'),
        ];
      });
      for (const { name, fg, bg } of pairs) {
        const ratio = contrast(fg, bg);
        assert.ok(ratio >= minContrast, `${scheme} ${name}: contrast ${ratio.toFixed(2)} (${fg} on ${bg})`);
      }
      const file = saveScreenshotPath(`fleet-${scheme}.png`);
      await page.locator('#fleet-panel').screenshot({ path: file });
      if (process.env.UPDATE_DOCS_SCREENSHOT) {
        fs.copyFileSync(file, path.join(repoRoot, 'docs', scheme === 'light' ? 'fleet.png' : 'fleet-dark.png'));
      }
    }
    assert.deepEqual(findings, { light: [], dark: [] });
    // Nothing wider than the page at 360 px.
    await page.setViewportSize({ width: 360, height: 800 });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 360);
  });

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

  test('axe-core finds no violation in light and dark, with every panel in use', { timeout: testTimeoutMs }, async (t) => {
    const { page } = await busyPage(t, { width: 1280, height: 900 });
    const seen = {};
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      seen[scheme] = await axeFindings(page);
    }
    // An error marked in the text, and the conflict prompt open.
    await page.locator('#config-editor').fill('{\n  "a": 1,\n  "b" 2\n}');
    await page.locator('#config-error-line:not([hidden])').waitFor({ state: 'attached' });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      seen[`${scheme}, error marked`] = await axeFindings(page);
    }
    await page.locator('#config-editor').fill('{"mine": 1}');
    const url = new URL(page.url());
    const other = await fetch(new URL('/api/config', url), { method: 'POST', body: '{"theirs": 2}', signal: AbortSignal.timeout(5000) });
    assert.equal(other.status, 200);
    await page.locator('#config-save').click();
    await page.locator('#config-conflict').waitFor();
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      seen[`${scheme}, conflict`] = await axeFindings(page);
    }
    assert.deepEqual(seen, Object.fromEntries(Object.keys(seen).map((k) => [k, []])));
  });

  test('the status line speaks when the state changes, not on every tick', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const live = await page.evaluate(() => {
      const state = document.getElementById('program-state');
      const note = document.getElementById('program-note');
      const region = (el) => el.closest('[aria-live]');
      return {
        state: region(state)?.getAttribute('aria-live'),
        atomic: state.getAttribute('aria-atomic'),
        uptimeInRegion: region(note) !== null,
        processesInRegion: region(document.getElementById('program-processes')) !== null,
      };
    });
    assert.deepEqual(live, { state: 'polite', atomic: 'true', uptimeInRegion: false, processesInRegion: false });
    // The words of the live region stay the same node while nothing changes.
    await page.locator('#program-status[data-state="stopped"]').waitFor();
    const changes = await page.evaluate(() => new Promise((resolve) => {
      let count = 0;
      const observer = new MutationObserver((records) => { count += records.length; });
      observer.observe(document.getElementById('program-state'), { childList: true, characterData: true, subtree: true });
      setTimeout(() => { observer.disconnect(); resolve(count); }, 2500);
    }));
    assert.equal(changes, 0);
  });
});
