// The ping panel against the real relay and local fixtures.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { closedPort, launchBrowser, openPage, startFixture, startServer, testTimeoutMs } from './lib/harness.mjs';

describe('ping panel', { timeout: testTimeoutMs * 10 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  async function outcome(page) {
    await page.locator('#ping-result:not([data-state="checking"])').waitFor();
    const result = page.locator('#ping-result');
    return {
      state: await result.getAttribute('data-state'),
      badge: await result.locator('.badge').textContent(),
      heading: await result.locator('.state').textContent(),
      rows: await result.locator('p:not(.state)').allTextContents(),
      time: (await result.locator('time').count()) ? await result.locator('time').getAttribute('datetime') : null,
    };
  }

  async function check(page, bind, { protocol = 'http', submit = 'Enter' } = {}) {
    await page.locator('#ping-address').fill(bind);
    await page.locator(`#ping-${protocol}`).check();
    const asked = page.waitForResponse((response) => new URL(response.url()).pathname === '/_ping');
    if (submit === 'Enter') await page.locator('#ping-address').press('Enter');
    else await page.locator('#ping-check').click();
    const response = await asked;
    return { query: new URL(response.url()).searchParams, ...(await outcome(page)) };
  }

  test('a remote that answers 200 shows as up, with the report\'s message and time', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const fixture = await startFixture(t, 200);
    const { page } = await openPage(t, browser, server);
    const before = Math.floor(Date.now() / 1000);
    const shown = await check(page, fixture.bind);
    const afterwards = Math.ceil(Date.now() / 1000);
    assert.equal(shown.query.get('bind'), fixture.bind);
    assert.equal(shown.query.get('protocol'), 'http');
    assert.equal(shown.state, 'up');
    assert.equal(shown.heading, `Up http://${fixture.bind}/_ping`);
    assert.equal(shown.rows[0], 'Message: 服务器已启动并正常运行');
    assert.match(shown.rows[1], /^Answered at: .*\d{1,2}:\d{2}:\d{2}/);
    assert.equal(shown.rows[2], 'Remote status: 200 OK');
    const now = Date.parse(shown.time) / 1000;
    assert.ok(now >= before && now <= afterwards, `now ${shown.time}`);
    assert.deepEqual(fixture.seen, ['GET /_ping']);
  });

  test('a remote that answers 404 shows a bad status with the remote\'s status text', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const fixture = await startFixture(t, 404);
    const { page } = await openPage(t, browser, server);
    const shown = await check(page, fixture.bind, { submit: 'click' });
    assert.equal(shown.state, 'bad-status');
    assert.equal(shown.badge, 'Bad status');
    assert.deepEqual(shown.rows, ['Message: 服务器响应异常: 404 Not Found']);
    assert.equal(shown.time, null);
  });

  test('a closed port shows as unreachable with the relay\'s description', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const bind = `127.0.0.1:${await closedPort()}`;
    const { page } = await openPage(t, browser, server);
    const shown = await check(page, bind);
    const direct = JSON.parse((await server.request(`/_ping?bind=${encodeURIComponent(bind)}`)).text);
    assert.equal(shown.state, 'unreachable');
    assert.equal(shown.badge, 'Unreachable');
    assert.match(direct.msg, /^无法连接到服务器: /);
    assert.deepEqual(shown.rows, [`Message: ${direct.msg}`]);
  });

  test('https is sent as the protocol; a plain HTTP remote then is unreachable', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const fixture = await startFixture(t, 200);
    const { page } = await openPage(t, browser, server);
    const shown = await check(page, fixture.bind, { protocol: 'https' });
    assert.equal(shown.query.get('protocol'), 'https');
    assert.equal(shown.state, 'unreachable');
    assert.equal(shown.heading, `Unreachable https://${fixture.bind}/_ping`);
    assert.deepEqual(fixture.seen, [], 'a TLS hello is no HTTP request');
  });

  test('an empty address is refused in the page without asking the server', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page, requests } = await openPage(t, browser, server);
    await page.locator('#ping-address').fill('   ');
    await page.locator('#ping-address').press('Enter');
    await page.locator('#ping-result[data-state="invalid"]').waitFor();
    assert.equal(await page.locator('#ping-result').textContent(), 'Enter the address of the server to check.');
    assert.equal(await page.locator('#ping-address').getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ping-address');
    assert.deepEqual(requests.filter((url) => url.includes('/_ping')), []);
  });
});
