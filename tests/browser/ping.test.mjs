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
    assert.equal(shown.rows[0], 'Outcome: The server answered');
    assert.equal(shown.rows[1], 'Server\'s message: 服务器已启动并正常运行');
    assert.match(shown.rows[2], /^Answered at: .*\d{1,2}:\d{2}:\d{2}/);
    assert.equal(shown.rows[3], 'Remote status: 200 OK');
    assert.equal(await page.locator('#ping-result [lang="zh"]').textContent(), '服务器已启动并正常运行');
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
    assert.deepEqual(shown.rows, ['Outcome: The server answered with an error: 404 Not Found', 'Server\'s message: 服务器响应异常: 404 Not Found']);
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
    assert.deepEqual(shown.rows, ['Outcome: Could not reach the server', `Server's message: ${direct.msg}`]);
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

  test('the last five checks stay listed, newest first, with their local times', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const up = await startFixture(t, 200);
    const missing = await startFixture(t, 404);
    const closed = `127.0.0.1:${await closedPort()}`;
    const { page } = await openPage(t, browser, server, { locale: 'en-US', timezoneId: 'America/New_York' });
    assert.equal(await page.locator('#ping-history-empty').isVisible(), true);
    const sequence = [up.bind, missing.bind, closed, up.bind, missing.bind, closed, up.bind];
    const startedAt = Date.now();
    for (const bind of sequence) await check(page, bind);
    const finishedAt = Date.now();
    assert.equal(await page.locator('#ping-history-empty').isVisible(), false);
    const items = await page.locator('#ping-history > li').evaluateAll((list) => list.map((item) => ({
      kind: item.className,
      summary: item.querySelector('.summary').textContent,
      target: item.querySelector('.target').textContent,
      message: item.querySelector('.message')?.textContent,
      lang: item.querySelector('.message')?.lang,
      time: item.querySelector('time').textContent,
      dateTime: item.querySelector('time').dateTime,
    })));
    const expected = (bind) => ({
      [up.bind]: { kind: 'success', summary: 'The server answered', message: '服务器已启动并正常运行' },
      [missing.bind]: { kind: 'warning', summary: 'The server answered with an error: 404 Not Found', message: '服务器响应异常: 404 Not Found' },
      [closed]: { kind: 'error', summary: 'Could not reach the server' },
    })[bind];
    const newestFirst = sequence.slice(-5).reverse();
    assert.equal(items.length, 5);
    items.forEach((item, index) => {
      const bind = newestFirst[index];
      const want = expected(bind);
      assert.equal(item.kind, want.kind, bind);
      assert.equal(item.summary, want.summary, bind);
      assert.equal(item.target, `http://${bind}/_ping`);
      assert.equal(item.lang, 'zh');
      if (want.message) assert.equal(item.message, want.message);
      else assert.match(item.message, /^无法连接到服务器: /);
      const when = new Date(item.dateTime);
      assert.ok(when.getTime() >= startedAt - 1000 && when.getTime() <= finishedAt + 1000, item.dateTime);
      // The browser's locale, as Node's own ICU writes it.
      assert.equal(item.time, when.toLocaleTimeString('en-US', { timeZone: 'America/New_York' }));
      assert.match(item.time, /^\d{1,2}:\d{2}:\d{2}\s[AP]M$/);
    });
    const times = items.map((item) => Date.parse(item.dateTime));
    assert.deepEqual(times, [...times].sort((a, b) => b - a), 'newest first');
  });

  test('activity and recent checks write their times alike, in the browser\'s locale', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const up = await startFixture(t, 200);
    for (const [locale, form] of [['en-US', /^\d{1,2}:\d{2}:\d{2}\s[AP]M$/], ['en-GB', /^\d{2}:\d{2}:\d{2}$/], ['de-DE', /^\d{2}:\d{2}:\d{2}$/]]) {
      const { page } = await openPage(t, browser, server, { locale, timezoneId: 'UTC' });
      await page.locator('#program-start').click();
      await page.locator('#activity > li:nth-child(1)').waitFor();
      await check(page, up.bind);
      const times = await page.evaluate(() => [...document.querySelectorAll('#activity time, #ping-history time')]
        .map((time) => ({ text: time.textContent, at: time.dateTime })));
      assert.equal(times.length, 2);
      for (const { text, at } of times) {
        assert.match(text, form, `${locale}: ${text}`);
        assert.equal(text, new Date(at).toLocaleTimeString(locale, { timeZone: 'UTC' }), locale);
      }
      await page.context().close();
    }
  });

  test('a history time is shown in the browser\'s time zone', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const up = await startFixture(t, 200);
    const context = await browser.newContext({ timezoneId: 'Asia/Kathmandu', locale: 'en-GB' });
    server.beforeStop.push(() => context.close());
    const page = await context.newPage();
    await page.goto(`${server.url}/`);
    await page.locator('#ping-address').fill(up.bind);
    await page.locator('#ping-address').press('Enter');
    await page.locator('#ping-history > li').waitFor({ timeout: 5000 });
    const { time, dateTime } = await page.locator('#ping-history time').evaluate((el) => ({ time: el.textContent, dateTime: el.dateTime }));
    // UTC+05:45 all year.
    const local = new Date(Date.parse(dateTime) + (5 * 60 + 45) * 60000);
    const want = [local.getUTCHours(), local.getUTCMinutes(), local.getUTCSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
    assert.equal(time, want);
  });
});
