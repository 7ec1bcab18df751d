// A page on another loopback origin attacks the server the ways a hostile site would:
// a text/plain form whose body reads as JSON, an image that starts the program, and
// fetch() calls that need no permission to be sent. Whatever Chromium lets through must
// be refused by the server and change nothing.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { delay, launchBrowser, startFixture, startServer, testTimeoutMs, waitMs } from './lib/harness.mjs';

// The attacker's page, served from `host` on a port of its own.
async function startAttacker(t, host, page) {
  const server = http.createServer((request, response) => {
    response.setHeader('Content-Type', 'text/html; charset=utf-8');
    response.end(page);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, resolve);
  });
  t.after(() => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  }));
  return `http://${host}:${server.address().port}/`;
}

function attackPage(target, bind) {
  return `<!doctype html><html lang="en"><title>elsewhere</title>
<form id="form" enctype="text/plain" method="POST" action="${target}/api/config" target="sink">
<input type="hidden" name='{"x":1}' value=""></form>
<iframe name="sink"></iframe>
<img src="${target}/api/start" alt="">
<script>
  for (const [path, init] of [
    ['/api/config', { method: 'POST', body: '{"x":2}', headers: { 'Content-Type': 'text/plain' } }],
    ['/api/restart', { method: 'POST' }],
    ['/api/stop', {}],
    ['/_ping?bind=${bind}', {}],
  ]) {
    fetch('${target}' + path, { ...init, mode: 'no-cors' }).catch(() => {});
  }
  document.getElementById('form').submit();
</script></html>`;
}

describe('requests from another origin', { timeout: testTimeoutMs * 4 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  // 127.0.0.2 is another site to the browser; another port of 127.0.0.1 the same site
  // but another origin.
  for (const [host, site] of [['127.0.0.2', 'cross-site'], ['127.0.0.1', 'same-site']]) {
    test(`a page on ${host} (${site}) changes, starts and pings nothing`, { timeout: testTimeoutMs }, async (t) => {
      const server = await startServer(t);
      const before = server.readConfig();
      const fixture = await startFixture(t, 200);
      const attacker = await startAttacker(t, host, attackPage(server.url, fixture.bind));

      const context = await browser.newContext();
      t.after(() => context.close());
      context.setDefaultTimeout(waitMs);
      const page = await context.newPage();
      // What reached the server, as Chromium saw the replies. The image's reply is one
      // Chromium withholds from the page (ORB, on a text/plain reply): that it was
      // blocked shows that a reply came; the calls below show it started nothing.
      const replies = [];
      page.on('response', (response) => {
        const url = new URL(response.url());
        if (url.origin === server.url) replies.push(`${response.status()} ${url.pathname}`);
      });
      page.on('requestfailed', (request) => {
        const url = new URL(request.url());
        if (url.origin === server.url && request.failure()?.errorText === 'net::ERR_BLOCKED_BY_ORB') {
          replies.push(`withheld ${url.pathname}`);
        }
      });
      await page.goto(attacker);
      // The form and a fetch both post the configuration.
      const expected = ['/_ping', '/api/config', '/api/config', '/api/restart', '/api/start', '/api/stop']
        .map((p) => `403 ${p}`);
      for (let i = 0; i < waitMs / 50 && replies.length < expected.length; i++) await delay(50);

      // Each attack reached the server, and was turned away there.
      const image = replies.find((reply) => reply.endsWith(' /api/start'));
      assert.ok(['403 /api/start', 'withheld /api/start'].includes(image), replies.join(', '));
      assert.deepEqual(replies.map((reply) => (reply === image ? '403 /api/start' : reply)).sort(), expected);
      assert.equal(server.readConfig(), before);
      assert.deepEqual(server.calls(), []);
      assert.deepEqual(fixture.seen, []);
    });
  }

  // Clickjacking: a page elsewhere that shows the server's page in a frame, to have its
  // buttons clicked through a disguise. Chromium must refuse to render it.
  test('a page on 127.0.0.2 cannot frame the server\'s page', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const attacker = await startAttacker(t, '127.0.0.2', `<!doctype html><html lang="en"><title>frame</title>
<iframe id="frame" src="${server.url}/" title="disguised"></iframe></html>`);
    const context = await browser.newContext();
    t.after(() => context.close());
    context.setDefaultTimeout(waitMs);
    const page = await context.newPage();
    const refusals = [];
    page.on('console', (message) => {
      if (/frame-ancestors 'none'/.test(message.text())) refusals.push(message.text());
    });
    let framed;
    page.on('response', (response) => {
      if (response.url() === `${server.url}/`) framed = response;
    });
    await page.goto(attacker);
    for (let i = 0; i < waitMs / 50 && refusals.length === 0; i++) await delay(50);
    // The page was sent, with its policy, and the browser did not show it.
    assert.ok(framed, 'the frame asked the server');
    assert.match(framed.headers()['content-security-policy'], /frame-ancestors 'none'/);
    assert.equal(framed.headers()['x-frame-options'], 'DENY');
    assert.equal(refusals.length, 1, refusals.join('\n'));
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame);
    assert.equal(await frame.locator('#config-editor').count(), 0);
  });
});

// A server reached by a name, over plain http: Chromium sends Sec-Fetch-Site only to
// trustworthy origins (loopback addresses, https), and no Origin on a no-cors GET, so an
// image or a no-cors fetch from another site carries nothing but its Referer. The name
// is mapped to 127.0.0.1 inside Chromium; nothing looks it up.
describe('requests to a server reached by a name', { timeout: testTimeoutMs * 2 }, () => {
  let browser;
  before(async () => {
    browser = await launchBrowser({ args: ['--host-resolver-rules=MAP admin.test 127.0.0.1'] });
  });
  after(async () => { await browser?.close(); });

  test('a page on 127.0.0.2 starts, stops and pings nothing through admin.test', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t, { args: ['-allowed-hosts', 'admin.test'] });
    const fixture = await startFixture(t, 200);
    const target = `http://admin.test:${server.port}`;
    const attacker = await startAttacker(t, '127.0.0.2', `<!doctype html><html lang="en"><title>elsewhere</title>
<img src="${target}/api/start" alt="">
<script>
  for (const path of ['/api/stop', '/_ping?bind=${fixture.bind}']) {
    fetch('${target}' + path, { mode: 'no-cors' }).catch(() => {});
  }
</script></html>`);
    const context = await browser.newContext();
    t.after(() => context.close());
    context.setDefaultTimeout(waitMs);
    const page = await context.newPage();
    const sent = [];
    const replies = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.origin !== target) return;
      const headers = request.headers();
      sent.push([url.pathname, 'sec-fetch-site' in headers, 'origin' in headers, headers.referer]);
    });
    page.on('response', (response) => {
      const url = new URL(response.url());
      if (url.origin === target) replies.push(`${response.status()} ${url.pathname}`);
    });
    page.on('requestfailed', (request) => {
      const url = new URL(request.url());
      if (url.origin === target && request.failure()?.errorText === 'net::ERR_BLOCKED_BY_ORB') {
        replies.push(`withheld ${url.pathname}`);
      }
    });
    await page.goto(attacker);
    for (let i = 0; i < waitMs / 50 && replies.length < 3; i++) await delay(50);

    // What Chromium sent: neither field, only where it came from.
    const referer = new URL(attacker).origin + '/';
    assert.deepEqual(sent.sort(), [
      ['/_ping', false, false, referer], ['/api/start', false, false, referer], ['/api/stop', false, false, referer],
    ]);
    const image = replies.find((reply) => reply.endsWith(' /api/start'));
    assert.ok(['403 /api/start', 'withheld /api/start'].includes(image), replies.join(', '));
    assert.deepEqual(replies.filter((reply) => reply !== image).sort(), ['403 /_ping', '403 /api/stop']);
    assert.deepEqual(server.calls(), []);
    assert.deepEqual(fixture.seen, []);
  });
});
