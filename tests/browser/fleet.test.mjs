// The Fleet panel against real servers in fleet mode sharing a real etcd on loopback:
// three nodes listed with links to their pages, a save from the page reaching every
// file, a program started, a file edited by hand, a node stopped whose record lapses
// with its lease; and a server without fleet mode, whose page shows no panel.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { delay, focusedId, launchBrowser, openPage, startServer, tabTo, testTimeoutMs } from './lib/harness.mjs';
import { etcdMissing, startEtcd } from './lib/etcd.mjs';

// A lease of 2 s and a record refreshed every 300 ms (the server's test aids), so that
// a stopped node leaves the list within seconds; the page asks every 3 s.
const fleetEnv = { CONFIG_SERVER_FLEET_LEASE_SECONDS: '2', CONFIG_SERVER_FLEET_TICK_MS: '300' };
// What a change takes to show: the node's tick, the lease, the hand-edit check (3 s)
// and the page's next look (3 s).
const changeMs = 15000;
// One look of the page, and a second to spare.
const pollMs = 3000;

describe('fleet panel', { timeout: testTimeoutMs * 5 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  const rowTexts = (page) => page.locator('#fleet-rows > tr').evaluateAll((rows) => rows.map((row) => (
    [row.dataset.name, row.className, ...[...row.cells].slice(1, 3).map((cell) => cell.textContent)])));
  const cell = (page, name, column) => page.locator(`#fleet-rows > tr[data-name="${name}"] > td:nth-child(${column})`);
  const listing = async (server) => JSON.parse((await server.request('/api/fleet')).text);

  test('three nodes, one of them stopped: each up to date or not, its program, a link to its page',
    { timeout: testTimeoutMs * 2, skip: etcdMissing() }, async (t) => {
      const etcd = await startEtcd(t);
      const names = ['alpha', 'bravo', 'charlie'];
      const nodes = {};
      for (const name of names) {
        nodes[name] = await startServer(t, {
          args: ['-fleet', etcd.url, '-fleet-name', name], env: fleetEnv, stays: true,
        });
      }
      const { alpha, bravo, charlie } = nodes;
      const { page } = await openPage(t, browser, alpha);
      await page.locator('#fleet-panel:not([hidden])').waitFor({ timeout: changeMs });
      await page.locator('#fleet-rows > tr:nth-child(3)').waitFor({ timeout: changeMs });

      // Each name links to its node's own page, the address of its record.
      const links = await page.locator('#fleet-rows a').evaluateAll((list) => list.map((a) => [a.textContent, a.href]));
      assert.deepEqual(links, names.map((name) => [name, `${nodes[name].url}/`]));
      assert.equal(await cell(page, 'alpha', 1).textContent(), 'alpha (this server)');
      assert.equal(await cell(page, 'bravo', 1).textContent(), 'bravo');

      // A save from the page: every node applies it, and the panel says so.
      await page.locator('#config-editor').fill('{"fleet": 1}');
      await page.locator('#config-save').click();
      await page.locator('#config-status.success').waitFor();
      const first = (await listing(alpha)).revision;
      assert.ok(first > 0);
      const saved = '{\n  "fleet": 1\n}';
      await page.locator('#fleet-state', { hasText: `Revision ${first} · 3 nodes registered, 3 up to date.` })
        .waitFor({ timeout: changeMs });
      for (const name of names) assert.equal(nodes[name].readConfig(), saved, name);
      assert.deepEqual(await rowTexts(page), names.map((name) => [name, '', 'Up to date', String(first)]));

      // Alpha's program started from the page: its row names the companion's pid.
      await page.locator('#program-start').click();
      await page.locator('#activity > li:nth-child(1)').waitFor();
      for (let i = 0; i < 50 && alpha.companions().length === 0; i++) await delay(100);
      const [pid] = alpha.companions();
      assert.ok(pid > 0, 'the companion noted its pid');
      await cell(page, 'alpha', 5).filter({ hasText: new RegExp(`^Running · pids? (\\d+, )*${pid}\\b`) })
        .waitFor({ timeout: changeMs });

      // Bravo's file edited by hand: reported, and left as it is.
      const edited = '{\n  "fleet": "edited by hand"\n}';
      fs.writeFileSync(bravo.configFile, edited);
      await cell(page, 'bravo', 2).filter({ hasText: `File edited by hand: it differs from revision ${first}` })
        .waitFor({ timeout: changeMs });
      assert.equal(await cell(page, 'bravo', 2).locator('.state.warning').count(), 1);
      await page.locator('#fleet-state', { hasText: '3 nodes registered, 2 up to date.' }).waitFor({ timeout: pollMs * 2 });
      assert.equal(bravo.readConfig(), edited);

      // The keyboard reaches the links; the focus stays on one while the rows change.
      await tabTo(page, 'fleet-refresh', { limit: 60 });
      await page.keyboard.press('Enter');
      assert.equal(await focusedId(page), 'fleet-refresh');
      await page.keyboard.press('Tab');
      assert.equal(await focusedId(page), 'fleet-scroll');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'alpha');

      // Charlie stopped: its record lapses with its lease and its row says so.
      await charlie.stop();
      await page.locator('#fleet-rows > tr.gone[data-name="charlie"]').waitFor({ timeout: changeMs });
      assert.match(await cell(page, 'charlie', 2).textContent(), /^No longer registered since \S/);
      assert.equal(await cell(page, 'charlie', 5).textContent(), '—');
      await page.locator('#fleet-state', { hasText: `Revision ${first} · 2 nodes registered, 1 up to date · 1 no longer registered.` })
        .waitFor({ timeout: pollMs * 2 });
      assert.deepEqual((await listing(alpha)).nodes.map((node) => node.name), ['alpha', 'bravo']);
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'alpha', 'the focus stayed');

      // The next revision overwrites the hand edit; the stopped node stays marked.
      await page.locator('#config-editor').fill('{"fleet": 2}');
      await page.locator('#config-save').click();
      await page.locator('#config-status.success').waitFor();
      const second = (await listing(alpha)).revision;
      assert.ok(second > first);
      await page.locator('#fleet-state', { hasText: `Revision ${second} · 2 nodes registered, 2 up to date · 1 no longer registered.` })
        .waitFor({ timeout: changeMs });
      assert.equal(bravo.readConfig(), '{\n  "fleet": 2\n}');
      assert.deepEqual(await rowTexts(page), [
        ['alpha', '', 'Up to date', String(second)],
        ['bravo', '', 'Up to date', String(second)],
        ['charlie', 'gone', await cell(page, 'charlie', 2).textContent(), String(first)],
      ]);
      assert.equal(charlie.readConfig(), saved, 'a stopped node keeps what it had');
    });

  test('a server without fleet mode shows no Fleet panel and is asked once', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page, requests } = await openPage(t, browser, server);
    const asked = () => requests.filter((url) => new URL(url).pathname === '/api/fleet').length;
    for (let i = 0; i < 50 && asked() === 0; i++) await delay(100);
    assert.equal((await server.request('/api/fleet')).status, 404);
    // Longer than the page's pace: a 404 is not asked again.
    await delay(pollMs + 1000);
    assert.equal(asked(), 1);
    assert.equal(await page.locator('#fleet-panel').isHidden(), true);
    // A save does not ask either.
    await page.locator('#config-editor').fill('{"plain": true}');
    await page.locator('#config-save').click();
    await page.locator('#config-status.success').waitFor();
    await delay(1500);
    assert.equal(asked(), 1);
  });
});
