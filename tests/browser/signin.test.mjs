// The page behind HTTP Basic sign-in (-auth-file): the browser's own credentials, as a
// user would type them into its prompt, and no way in without them.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, startFixture, startServer, testTimeoutMs, waitMs } from './lib/harness.mjs';

const user = 'operator';
const password = 'browser-pw-1';

// A private user file with a yescrypt hash made by Debian's mkpasswd.
function userFile(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'config-server-users-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const hash = execFileSync('mkpasswd', ['-m', 'yescrypt', password], { encoding: 'utf8' }).trim();
  const file = path.join(dir, 'users');
  fs.writeFileSync(file, `# sign-in for the browser tests\n${user}:${hash}\n`, { mode: 0o600 });
  return file;
}

describe('sign-in', { timeout: testTimeoutMs * 10 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  test('signed in, the page loads, saves, starts and pings', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t, { args: ['-auth-file', userFile(t)] });
    const fixture = await startFixture(t, 200);
    const { page, requests } = await openPage(t, browser, server, { httpCredentials: { username: user, password } });
    assert.equal(await page.locator('#config-editor').inputValue(), server.readConfig());

    await page.locator('#config-editor').fill('{"signed": "in"}');
    await page.locator('#config-save').click();
    await page.locator('#config-status.success').waitFor();
    assert.equal(server.readConfig(), '{\n  "signed": "in"\n}');

    await page.locator('#program-start').click();
    await page.locator('#activity > li:nth-child(1)').waitFor();
    assert.equal(await page.locator('#activity > li').first().getAttribute('class'), 'success');
    assert.deepEqual(server.calls(), ['zolveran ']);

    await page.locator('#ping-address').fill(fixture.bind);
    await page.locator('#ping-address').press('Enter');
    await page.locator('#ping-result[data-state="up"]').waitFor();
    assert.deepEqual(fixture.seen, ['GET /_ping']);
    assert.ok(requests.length > 3, 'the page and its files were fetched');
  });

  // The address a user types with the sign-in in it: fetch refuses any URL resolved
  // against the page's base, which keeps the credentials, so the page builds its API
  // addresses from the origin.
  for (const [name, signIn] of [['with no sign-in on the server', false], ['signed in through it', true]]) {
    test(`a page opened as http://user:password@host:port/ reaches every endpoint, ${name}`, { timeout: testTimeoutMs }, async (t) => {
      const server = await startServer(t, { args: signIn ? ['-auth-file', userFile(t)] : [] });
      const fixture = await startFixture(t, 200);
      const address = `http://${user}:${password}@127.0.0.1:${server.port}/`;
      const { page } = await openPage(t, browser, server, { address });
      assert.equal(await page.evaluate(() => document.baseURI), address, 'the base keeps the credentials');
      assert.equal(await page.locator('#config-editor').inputValue(), server.readConfig());
      await page.locator('#program-status[data-state="stopped"]').waitFor();
      await page.locator('#config-editor').fill('{"from": "a credentials address"}');
      await page.locator('#config-save').click();
      await page.locator('#config-status.success').waitFor();
      assert.equal(server.readConfig(), '{\n  "from": "a credentials address"\n}');
      await page.locator('#program-start').click();
      await page.locator('#activity > li:nth-child(1)').waitFor();
      assert.equal(await page.locator('#activity > li').first().getAttribute('class'), 'success');
      await page.locator('#ping-address').fill(fixture.bind);
      await page.locator('#ping-address').press('Enter');
      await page.locator('#ping-result[data-state="up"]').waitFor();
      assert.deepEqual(fixture.seen, ['GET /_ping']);
    });
  }

  for (const [name, httpCredentials] of [
    ['without credentials', undefined],
    ['with a wrong password', { username: user, password: 'wrong-pw-2' }],
    ['as an unknown user', { username: 'someone', password }],
  ]) {
    test(`${name}, the page gets 401 and nothing else`, { timeout: testTimeoutMs }, async (t) => {
      const file = userFile(t);
      const server = await startServer(t, { args: ['-auth-file', file] });
      const context = await browser.newContext({ httpCredentials });
      t.after(() => context.close());
      const page = await context.newPage();
      const seen = [];
      page.on('response', (response) => seen.push(`${response.status()} ${new URL(response.url()).pathname}`));
      const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/', { timeout: waitMs });
      // With no credentials to offer, headless Chromium gives up on the prompt and the
      // navigation fails; with wrong ones it shows the 401 reply.
      const navigation = await page.goto(`${server.url}/`, { timeout: waitMs }).catch((error) => error);
      const response = await answered;
      assert.equal(response.status(), 401);
      assert.equal(response.headers()['www-authenticate'], 'Basic realm="config-server", charset="UTF-8"');
      if (httpCredentials) {
        assert.equal(navigation.status(), 401);
        assert.equal((await page.textContent('body')).trim(), '401 Unauthorized: sign-in required');
      } else {
        assert.match(String(navigation), /ERR_INVALID_AUTH_CREDENTIALS/);
      }
      // The page's scripts never ran, so nothing else was asked for.
      assert.ok(seen.every((entry) => entry === '401 /'), seen.join(', '));
      const direct = await server.request('/api/config');
      assert.equal(direct.status, 401);
      assert.equal(server.calls().length, 0);
    });
  }
});
