// The History panel against the real server keeping versions (-history): the list, a
// version with its changes against the file and against another version, and a restore
// after a confirmation.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { focusedId, launchBrowser, openPage, startServer, tabTo, testTimeoutMs } from './lib/harness.mjs';

// Three saves from another client on top of the harness's first file.
const saves = ['{"workers": 1}', '{"workers": 2, "log": "debug"}', '{"workers": 3}'];

describe('history panel', { timeout: testTimeoutMs * 10 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  async function serverWithVersions(t) {
    const server = await startServer(t, { args: ['-history', 'history'] });
    for (const body of saves) assert.equal((await server.request('/api/config', { method: 'POST', body })).status, 200);
    const listed = await server.request('/api/config/history');
    assert.equal(listed.status, 200);
    return { server, versions: JSON.parse(listed.text) };
  }

  const shownRows = (page) => page.locator('#history-rows > tr').evaluateAll((rows) => rows.map((row) => (
    [...row.cells].slice(0, 6).map((cell) => cell.textContent))));

  const changeRows = (page, id) => page.locator(`#${id} tr`).evaluateAll((rows) => rows.map((row) => (
    row.className === 'gap' ? '…' : [...row.cells].map((cell) => cell.textContent).join('|'))));

  const bytesOf = async (server, id) => (await server.request(`/api/config/history/${id}`)).text;

  test('lists every version, newest first, with time, who, from where, size and action', { timeout: testTimeoutMs }, async (t) => {
    const { server, versions } = await serverWithVersions(t);
    const { page } = await openPage(t, browser, server, { locale: 'en-GB', timezoneId: 'UTC' });
    await page.locator(`#history-rows > tr[data-id="${versions[0].id}"]`).waitFor();
    // The first file came from outside the server; each save after it is a version.
    assert.deepEqual(versions.map((v) => v.action), ['save', 'save', 'save', 'external']);
    const expected = versions.map((v, index) => [
      `${v.id}${index === 0 ? ' (current)' : ''}`,
      new Date(v.time).toLocaleString('en-GB', { timeZone: 'UTC' }),
      v.user ?? 'no sign-in',
      v.client ?? 'outside the server',
      `${v.bytes} B`,
      v.action === 'external' ? 'edited outside the server' : v.action,
    ]);
    assert.deepEqual(await shownRows(page), expected);
    assert.deepEqual(versions.slice(0, 3).map((v) => v.client), ['127.0.0.1', '127.0.0.1', '127.0.0.1']);
    assert.equal(await page.locator('#history-state').textContent(), '4 saved versions, newest first.');

    // A save from the page adds a row at once.
    await page.locator('#config-editor').fill('{"workers": 4}');
    await page.locator('#config-save').click();
    await page.locator('#config-status.success').waitFor();
    await page.locator('#history-rows > tr:nth-child(5)').waitFor();
    const [newest] = JSON.parse((await server.request('/api/config/history')).text);
    assert.equal(newest.bytes, Buffer.byteLength(server.readConfig()));
    assert.deepEqual((await shownRows(page))[0].slice(0, 1), [`${newest.id} (current)`]);
  });

  test('shows a version with its changes against the file as it is now and against another version', { timeout: testTimeoutMs }, async (t) => {
    const { server, versions } = await serverWithVersions(t);
    const { page } = await openPage(t, browser, server);
    const [third, second, first] = versions;
    await page.getByRole('button', { name: `Show version ${second.id}` }).click();
    await page.locator('#version-view').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'version-title');
    assert.equal(await page.locator('#version-title').textContent(), `Version ${second.id}`);
    assert.equal(await page.locator('#version-text').textContent(), await bytesOf(server, second.id));
    assert.equal(await page.locator(`#history-rows > tr[data-id="${second.id}"]`).getAttribute('aria-current'), 'true');

    // Against the current file: the one the server now holds, {"workers": 3}.
    assert.equal(await page.locator('#version-against').inputValue(), 'current');
    assert.equal(await page.locator('#version-left-head').textContent(), 'Current line');
    assert.equal(await page.locator('#version-summary').textContent(), '1 line removed, 2 lines added.');
    assert.deepEqual(await changeRows(page, 'version-changes-rows'), [
      '1|1|unchanged|{',
      '2||removed|  "workers": 3',
      '|2|added|  "log": "debug",',
      '|3|added|  "workers": 2',
      '3|4|unchanged|}',
    ]);

    // Against another version, with the same view.
    await page.locator('#version-against').selectOption(String(first.id));
    await page.locator('#version-left-head', { hasText: `Line in version ${first.id}` }).waitFor();
    assert.deepEqual(await changeRows(page, 'version-changes-rows'), [
      '1|1|unchanged|{',
      '2||removed|  "workers": 1',
      '|2|added|  "log": "debug",',
      '|3|added|  "workers": 2',
      '3|4|unchanged|}',
    ]);
    // The same version shown against itself is no choice.
    const choices = await page.locator('#version-against option').evaluateAll((options) => options.map((o) => o.value));
    assert.deepEqual(choices, ['current', ...versions.filter((v) => v.id !== second.id).map((v) => String(v.id))]);

    // The newest version against the file: no change.
    await page.getByRole('button', { name: `Show version ${third.id}` }).click();
    await page.locator('#version-title', { hasText: `Version ${third.id}` }).waitFor();
    await page.locator('#version-against').selectOption('current');
    await page.locator('#version-summary', { hasText: 'same' }).waitFor();
    assert.equal(await page.locator('#version-summary').textContent(), `Version ${third.id} is the same as the file as it is now.`);
    assert.equal(await page.locator('#version-changes-scroll').isVisible(), false);
  });

  test('restores a version after a confirmation that shows what it changes', { timeout: testTimeoutMs }, async (t) => {
    const { server, versions } = await serverWithVersions(t);
    const { page } = await openPage(t, browser, server);
    const first = versions[2];
    const before = server.readConfig();
    await page.getByRole('button', { name: `Show version ${first.id}` }).click();
    await page.locator('#version-view').waitFor();
    await page.locator('#version-restore').click();
    await page.locator('#restore-confirm').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'restore-title');
    assert.equal(await page.locator('#restore-title').textContent(), `Restore version ${first.id}?`);
    assert.deepEqual(await changeRows(page, 'restore-changes-rows'), [
      '1|1|unchanged|{', '2||removed|  "workers": 3', '|2|added|  "workers": 1', '3|3|unchanged|}',
    ]);
    assert.equal(server.readConfig(), before, 'nothing happens before the confirmation');

    // Cancel leaves everything as it was.
    await page.locator('#restore-cancel').click();
    assert.equal(await page.locator('#restore-confirm').isVisible(), false);
    assert.equal(server.readConfig(), before);

    const sent = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/restore')) sent.push(request.headers()['if-match']);
    });
    const tagShown = (await server.request('/api/config')).headers.etag;
    await page.locator('#version-restore').click();
    await page.getByRole('button', { name: `Restore version ${first.id}` }).click();
    await page.locator('#history-outcome.success').waitFor();
    assert.equal(await page.locator('#history-outcome').textContent(), `Restored version ${first.id}. It is now the current file.`);
    assert.equal(server.readConfig(), await bytesOf(server, first.id));
    // Against the file the confirmation compared with.
    assert.match(tagShown, /^"[0-9a-f]+"$/);
    assert.deepEqual(sent, [tagShown]);
    // Kept as a new version, and the editor shows the restored file.
    const [newest] = JSON.parse((await server.request('/api/config/history')).text);
    assert.deepEqual([newest.action, newest.restored_from], ['restore', first.id]);
    await page.locator(`#history-rows > tr[data-id="${newest.id}"]`).waitFor();
    assert.equal((await shownRows(page))[0][5], `restore of version ${first.id}`);
    await page.locator('#config-status', { hasText: `Version ${first.id} was restored.` }).waitFor();
    assert.equal(await page.locator('#config-editor').inputValue(), server.readConfig());
  });

  test('a save by someone else after the confirmation was shown stops the restore', { timeout: testTimeoutMs }, async (t) => {
    const { server, versions } = await serverWithVersions(t);
    const { page } = await openPage(t, browser, server);
    const first = versions[2];
    await page.getByRole('button', { name: `Show version ${first.id}` }).click();
    await page.locator('#version-restore').click();
    await page.locator('#restore-confirm').waitFor();
    const tagShown = (await server.request('/api/config')).headers.etag;
    assert.equal((await server.request('/api/config', { method: 'POST', body: '{"theirs": true}' })).status, 200);
    const theirs = server.readConfig();
    const answered = page.waitForResponse((response) => response.url().endsWith('/restore'));
    await page.getByRole('button', { name: `Restore version ${first.id}` }).click();
    const response = await answered;
    assert.equal(response.status(), 412);
    assert.equal(response.request().headers()['if-match'], tagShown);
    await page.locator('#history-outcome.warning').waitFor();
    assert.equal(server.readConfig(), theirs, 'their save stays');
    // The confirmation now shows the changes against their file.
    await page.locator('#restore-changes-rows', { hasText: '"theirs": true' }).waitFor();
    assert.equal(await page.locator('#restore-confirm').isVisible(), true);
  });

  test('by keyboard alone: show a version, compare it with another, restore it', { timeout: testTimeoutMs }, async (t) => {
    const { server, versions } = await serverWithVersions(t);
    const { page } = await openPage(t, browser, server);
    const [, second, first] = versions;
    await page.locator(`#history-rows > tr[data-id="${first.id}"]`).waitFor();
    await page.locator('#history-refresh').focus();
    // Past the list's scroll region to the Show buttons, newest first.
    await tabTo(page, 'history-scroll');
    for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), `Show version ${first.id}`);
    await page.keyboard.press('Enter');
    await page.locator('#version-title', { hasText: `Version ${first.id}` }).waitFor();
    assert.equal(await focusedId(page), 'version-title');
    await tabTo(page, 'version-against');
    await page.keyboard.press('ArrowDown');
    await page.locator('#version-left-head', { hasText: 'Line in version' }).waitFor();
    assert.equal(await page.locator('#version-against').inputValue(), String(versions[0].id));
    await page.keyboard.press('Tab');
    assert.equal(await focusedId(page), 'version-restore');
    await page.keyboard.press('Enter');
    await page.locator('#restore-confirm').waitFor();
    assert.equal(await focusedId(page), 'restore-title');
    await tabTo(page, 'restore-yes');
    await page.keyboard.press('Enter');
    await page.locator('#history-outcome.success').waitFor();
    assert.equal(server.readConfig(), await bytesOf(server, first.id));
    assert.notEqual(server.readConfig(), await bytesOf(server, second.id));
  });

  test('a history the server cannot write is reported while the status says so', { timeout: testTimeoutMs }, async (t) => {
    const { server } = await serverWithVersions(t);
    const { page } = await openPage(t, browser, server);
    const real = JSON.parse((await server.request('/api/status')).text);
    assert.deepEqual(real.history, { enabled: true, error: null });
    const trouble = page.locator('#history-trouble');
    assert.equal(await trouble.isVisible(), false);
    // A full disk is the server's own test; here its report, as the status carries it.
    let error = 'write history/index: no space left on device';
    await page.route('**/api/status', (route) => route.fulfill({
      contentType: 'application/json', body: JSON.stringify({ ...real, history: { enabled: true, error } }),
    }));
    await trouble.waitFor();
    assert.equal(await trouble.textContent(),
      'The history cannot be written, so saves are not kept as versions: write history/index: no space left on device');
    error = null;
    await trouble.waitFor({ state: 'hidden' });
  });

  test('without -history the panel says that no versions are kept', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    await page.locator('#history-state', { hasText: 'keeps no history' }).waitFor();
    assert.equal(await page.locator('#history-scroll').isVisible(), false);
    assert.equal((await server.request('/api/config/history')).status, 404);
    assert.equal(fs.existsSync(path.join(server.dir, 'history')), false);
  });
});
