// The program panel against the real server, with fake zolveran and pkill on PATH.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, startServer, testTimeoutMs } from './lib/harness.mjs';

describe('program panel', { timeout: testTimeoutMs * 10 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  // Reads the newest activity entry once the list has `count` of them.
  async function newestEntry(page, count) {
    await page.locator(`#activity > li:nth-child(${count})`).waitFor();
    const item = page.locator('#activity > li').first();
    return {
      className: await item.getAttribute('class'),
      action: await item.locator('strong').textContent(),
      badge: await item.locator('.badge').textContent(),
      message: await item.locator('.message').textContent(),
      time: await item.locator('time').getAttribute('datetime'),
      shownTime: await item.locator('time').textContent(),
    };
  }

  const cases = [
    {
      name: 'Start',
      button: '#program-start',
      entry: { className: 'success', badge: '200 OK', message: 'The program was started.' },
      calls: ['zolveran '],
    },
    {
      name: 'Start, with no zolveran that may be run',
      button: '#program-start',
      arrange: (server) => fs.chmodSync(path.join(server.dir, 'bin', 'zolveran'), 0o644),
      entry: {
        className: 'error',
        badge: 'Failed · 500 Internal Server Error',
        message: 'Failed to start zolveran: exec: "zolveran": executable file not found in $PATH',
      },
      calls: [],
    },
    {
      name: 'Stop',
      button: '#program-stop',
      entry: { className: 'success', badge: '200 OK', message: 'The program was stopped.' },
      calls: ['pkill zolveran'],
    },
    {
      name: 'Stop, with pkill failing',
      button: '#program-stop',
      arrange: (server) => server.setPkillExit(3),
      entry: { className: 'error', badge: 'Failed · 500 Internal Server Error', message: 'Failed to stop zolveran: exit status 3' },
      calls: ['pkill zolveran'],
    },
    {
      name: 'Restart',
      button: '#program-restart',
      entry: { className: 'success', badge: '200 OK', message: 'Application restarted' },
      calls: ['./zolveran '],
    },
    {
      name: 'Restart, with ./zolveran not executable',
      button: '#program-restart',
      arrange: (server) => fs.chmodSync(path.join(server.dir, 'zolveran'), 0o644),
      entry: { className: 'error', badge: 'Failed · 500 Internal Server Error', message: 'Failed to restart the application' },
      calls: [],
    },
  ];

  for (const c of cases) {
    test(`${c.name} shows its outcome in the activity list`, { timeout: testTimeoutMs }, async (t) => {
      const server = await startServer(t);
      c.arrange?.(server);
      const { page } = await openPage(t, browser, server);
      assert.equal(await page.locator('#activity-empty').isVisible(), true);
      const startedAt = Date.now();
      await page.locator(c.button).click();
      const entry = await newestEntry(page, 1);
      const finishedAt = Date.now();
      assert.deepEqual(
        { className: entry.className, action: entry.action, badge: entry.badge, message: entry.message },
        { action: c.name.split(',')[0], ...c.entry });
      const when = Date.parse(entry.time);
      assert.ok(when >= startedAt - 1000 && when <= finishedAt + 1000, `time ${entry.time}`);
      assert.match(entry.shownTime, /\d{1,2}:\d{2}:\d{2}/);
      assert.equal(await page.locator('#activity-empty').isVisible(), false);
      // The started program ends at once; give its log line the moment it needs.
      await waitForCalls(server, c.calls.length);
      assert.deepEqual(server.calls(), c.calls);
    });
  }

  test('a button stays disabled while its request runs, and the newest entry comes first', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    await page.locator('#program-start').click();
    await newestEntry(page, 1);

    server.holdPkill();
    await page.locator('#program-stop').click();
    await page.locator('#program-stop[aria-disabled="true"]').waitFor();
    assert.equal(await page.locator('#program-stop').isDisabled(), true);
    await waitForCalls(server, 2);
    // A second press while it runs sends nothing.
    await page.locator('#program-stop').click({ force: true });
    // Other buttons stay usable meanwhile.
    assert.equal(await page.locator('#program-start').isEnabled(), true);
    server.setPkillExit(1);
    server.releasePkill();
    const entry = await newestEntry(page, 2);
    assert.equal(entry.action, 'Stop');
    assert.equal(entry.message, 'Failed to stop zolveran: exit status 1');
    assert.equal(await page.locator('#program-stop').isEnabled(), true);
    assert.equal(await page.locator('#activity > li').last().locator('strong').textContent(), 'Start');
    assert.deepEqual(server.calls(), ['zolveran ', 'pkill zolveran']);
  });

  // The fake programs write their line a moment after the server has answered.
  async function waitForCalls(server, count) {
    for (let i = 0; i < 100 && server.calls().length < count; i++) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
});
