// The program panel against the real server, with fake zolveran and pkill on PATH.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { delay, launchBrowser, openPage, startServer, testTimeoutMs, waitMs } from './lib/harness.mjs';

// The processes `pkill zolveran` would signal, as pgrep (same matching) lists them.
function pgrep() {
  try {
    return execFileSync('pgrep', ['zolveran'], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number).sort((a, b) => a - b);
  } catch (error) {
    if (error.status === 1) return [];
    throw error;
  }
}

// What /proc says of a pid: its state letter and command line, or null once it is gone.
function procOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    return { state: stat.slice(stat.lastIndexOf(')') + 2)[0], command: cmdline.split('\0').filter(Boolean).join(' ') };
  } catch {
    return null;
  }
}

// The entries the page lists, read in one go.
const shownStatus = (page) => page.evaluate(() => ({
  state: document.getElementById('program-status').dataset.state,
  line: document.querySelector('#program-status .status-line').textContent,
  entries: [...document.querySelectorAll('#program-processes > li')].map((li) => ({
    pid: Number(li.dataset.pid), state: li.dataset.state, text: li.textContent,
  })),
}));

// Polls the page (bounded) until `wanted` holds for what it shows.
async function waitForStatus(page, wanted, what) {
  let shown;
  for (let i = 0; i < waitMs / 100; i++) {
    shown = await shownStatus(page);
    if (wanted(shown)) return shown;
    await delay(100);
  }
  assert.fail(`${what}: the page shows ${JSON.stringify(shown)}`);
}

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
      steps: await item.locator('.steps > li').allTextContents(),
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
      name: 'Stop, with nothing running (pkill exit status 1)',
      button: '#program-stop',
      arrange: (server) => server.setPkillExit(1),
      entry: { className: 'info', badge: 'pkill exit status 1', message: 'Nothing was running' },
      calls: ['pkill zolveran'],
    },
    // The page's Restart stops, then runs the -app program.
    {
      name: 'Restart',
      button: '#program-restart',
      entry: {
        className: 'success', badge: '200 OK', message: 'Application restarted',
        steps: ['Stop: The program was stopped.', 'Start: Application restarted'],
      },
      calls: ['pkill zolveran', './zolveran '],
    },
    {
      name: 'Restart, with nothing running',
      button: '#program-restart',
      arrange: (server) => server.setPkillExit(1),
      entry: {
        className: 'success', badge: '200 OK', message: 'Application restarted',
        steps: ['Stop: Nothing was running', 'Start: Application restarted'],
      },
      calls: ['pkill zolveran', './zolveran '],
    },
    {
      name: 'Restart, with ./zolveran not executable',
      button: '#program-restart',
      arrange: (server) => fs.chmodSync(path.join(server.dir, 'zolveran'), 0o644),
      entry: {
        className: 'error', badge: 'Failed · 500 Internal Server Error', message: 'Failed to restart the application',
        steps: ['Stop: The program was stopped.', 'Start: Failed to restart the application'],
      },
      calls: ['pkill zolveran'],
    },
    {
      name: 'Restart, with pkill failing',
      button: '#program-restart',
      arrange: (server) => server.setPkillExit(3),
      entry: {
        className: 'error', badge: 'Failed · 500 Internal Server Error',
        message: 'Not started, since the stop failed: Failed to stop zolveran: exit status 3',
        steps: ['Stop: Failed to stop zolveran: exit status 3'],
      },
      calls: ['pkill zolveran'],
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
        { className: entry.className, action: entry.action, badge: entry.badge, message: entry.message, steps: entry.steps },
        { action: c.name.split(',')[0], steps: [], ...c.entry });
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
    assert.equal(entry.message, 'Nothing was running');
    assert.equal(await page.locator('#program-stop').isEnabled(), true);
    assert.equal(await page.locator('#activity > li').last().locator('strong').textContent(), 'Start');
    assert.deepEqual(server.calls(), ['zolveran ', 'pkill zolveran']);
  });

  test('a save after the program started offers Restart to apply, which stops it and starts the -app program', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t, { stays: true });
    const { page } = await openPage(t, browser, server);
    const stale = page.locator('#program-stale');
    await page.locator('#program-start').click();
    await newestEntry(page, 1);
    for (let i = 0; i < 50 && server.companions().length === 0; i++) await delay(20);
    const [first] = server.companions();
    await waitForStatus(page, (s) => s.entries.some((e) => e.pid === first), `pid ${first} listed`);
    assert.equal(await stale.isVisible(), false, 'nothing saved since it started');
    // Start times are whole seconds: save in a later one than the start.
    await delay(1100);
    await page.locator('#config-editor').fill('{"workers": 8}');
    await page.locator('#config-save').click();
    await page.locator('#config-status.success').waitFor();
    await stale.waitFor();
    // Other programs of that name on this machine may be listed too.
    const notice = /^Saved, but the program still runs with the old configuration\. pids? ([\d, ]+) started before it was saved\.$/;
    const listed = async () => {
      const text = await stale.locator('p').textContent();
      assert.match(text, notice);
      return text.match(notice)[1].split(', ').map(Number);
    };
    assert.ok((await listed()).includes(first), `pid ${first} named`);
    const apply = page.getByRole('button', { name: 'Restart to apply' });
    assert.equal(await apply.count(), 1);

    await apply.click();
    const entry = await newestEntry(page, 2);
    assert.deepEqual([entry.action, entry.message, entry.steps],
      ['Restart', 'Application restarted', ['Stop: The program was stopped.', 'Start: Application restarted']]);
    await waitForCalls(server, 3);
    assert.deepEqual(server.calls(), ['zolveran ', 'pkill zolveran', './zolveran ']);
    for (let i = 0; i < 50 && server.companions().length < 2; i++) await delay(20);
    const second = server.companions().find((pid) => pid !== first);
    await waitForStatus(page, (s) => s.entries.some((e) => e.pid === second) && !s.entries.some((e) => e.pid === first && e.state !== 'zombie'),
      `pid ${second} in place of ${first}`);
    // The new one read the saved file: nothing more to apply, unless for a program
    // started elsewhere before the save.
    let named = [];
    for (let i = 0; i < waitMs / 100; i++) {
      named = (await stale.isVisible()) ? await listed() : [];
      if (!named.includes(first) && !named.includes(second)) break;
      await delay(100);
    }
    assert.deepEqual(named.filter((pid) => pid === first || pid === second), []);
    if (pgrep().every((pid) => server.companions().includes(pid))) await stale.waitFor({ state: 'hidden' });
  });

  test('the buttons say what each runs, with the paths the server resolves', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const text = (id) => page.locator(`#${id}`).textContent();
    const startRuns = `runs zolveran as found on the server's PATH: ${path.join(server.dir, 'bin', 'zolveran')}.`;
    const restartRuns = (where) => `runs Stop, then the -app program ./zolveran: ${where}.`
      + ' (The server\'s restart alone starts another copy beside any that runs.)';
    await page.waitForFunction((want) => document.getElementById('program-start-runs').textContent === want, startRuns);
    assert.equal(await text('program-restart-runs'), restartRuns(path.join(server.dir, 'zolveran')));
    assert.equal(await text('program-stop-runs'), 'runs pkill zolveran, which ends every process whose name matches zolveran.');
    // Each button is described by its line.
    for (const [button, line] of [['program-start', 'program-start-runs'], ['program-stop', 'program-stop-runs'], ['program-restart', 'program-restart-runs']]) {
      assert.equal(await page.locator(`#${button}`).getAttribute('aria-describedby'), line);
    }

    // Neither may be run any more: both read "not found", as the server's lookup finds.
    fs.chmodSync(path.join(server.dir, 'bin', 'zolveran'), 0o644);
    fs.chmodSync(path.join(server.dir, 'zolveran'), 0o644);
    await page.waitForFunction(() => document.getElementById('program-start-runs').textContent.endsWith('not found.'));
    assert.equal(await text('program-start-runs'), 'runs zolveran as found on the server\'s PATH: not found.');
    assert.equal(await text('program-restart-runs'), restartRuns('not found'));
    const status = JSON.parse((await server.request('/api/status')).text);
    assert.deepEqual(status.programs, { restart: { command: './zolveran', path: null }, start: { command: 'zolveran', path: null } });
  });

  // The fake programs write their line a moment after the server has answered.
  async function waitForCalls(server, count) {
    for (let i = 0; i < 100 && server.calls().length < count; i++) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  describe('status line', () => {
    test('goes from stopped to running after Start with the pid /proc shows, and back after Stop', { timeout: testTimeoutMs }, async (t) => {
      const server = await startServer(t, { stays: true });
      const foreign = pgrep();
      const { page } = await openPage(t, browser, server);
      const times = { status: [] };
      page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/api/status') times.status.push(Date.now());
      });
      // Other programs of that name on this machine would show too; the page must agree with pgrep.
      if (foreign.length === 0) {
        const shown = await waitForStatus(page, (s) => s.state === 'stopped', 'stopped at first');
        assert.equal(shown.line, 'Stopped');
        assert.deepEqual(shown.entries, []);
      }

      const started = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/start');
      await page.locator('#program-start').click();
      await started;
      const answeredAt = Date.now();
      for (let i = 0; i < 50 && server.companions().length === 0; i++) await delay(20);
      const [pid] = server.companions();
      assert.ok(pid > 0, 'the fake companion noted its pid');
      const proc = procOf(pid);
      assert.ok(proc && proc.state !== 'Z', `/proc/${pid}: ${JSON.stringify(proc)}`);
      assert.ok(pgrep().includes(pid), 'pgrep finds it');
      const shown = await waitForStatus(page, (s) => s.entries.some((e) => e.pid === pid), `pid ${pid} listed`);
      assert.equal(shown.state, 'running');
      const entry = shown.entries.find((e) => e.pid === pid);
      assert.match(entry.text, new RegExp(`^pid ${pid} · up \\d+ s (sleeping|running) · [\\d.]+ (KiB|MiB) · ${proc.command.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} · started here$`));
      if (foreign.length === 0) assert.match(shown.line, new RegExp(`^Running · pid ${pid} · up \\d+ s$`));
      // The page asked at once rather than at its next tick.
      const first = times.status.find((at) => at >= answeredAt - 50);
      assert.ok(first !== undefined && first - answeredAt < 300, `first status request ${first - answeredAt} ms after Start answered`);

      const stopped = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/stop');
      await page.locator('#program-stop').click();
      await stopped;
      const after = await waitForStatus(page, (s) => !s.entries.some((e) => e.pid === pid && e.state !== 'zombie'), `pid ${pid} gone`);
      const procAfter = procOf(pid);
      assert.ok(procAfter === null || procAfter.state === 'Z', `/proc/${pid} after Stop: ${JSON.stringify(procAfter)}`);
      if (foreign.length === 0) {
        assert.equal(after.state, 'stopped');
        assert.equal(after.line, 'Stopped');
      }
      assert.deepEqual(server.calls(), ['zolveran ', 'pkill zolveran']);
    });

    test('two companions show as two entries, in pid order, as the server and pgrep list them', { timeout: testTimeoutMs }, async (t) => {
      const server = await startServer(t, { stays: true });
      const { page } = await openPage(t, browser, server);
      await page.locator('#program-start').click();
      await page.locator('#activity > li:nth-child(1)').waitFor();
      await page.locator('#program-start').click();
      await page.locator('#activity > li:nth-child(2)').waitFor();
      for (let i = 0; i < 50 && server.companions().length < 2; i++) await delay(20);
      const ours = server.companions().sort((a, b) => a - b);
      assert.equal(ours.length, 2);
      const shown = await waitForStatus(page, (s) => ours.every((pid) => s.entries.some((e) => e.pid === pid)), 'both listed');
      const listed = shown.entries.map((e) => e.pid);
      assert.deepEqual(listed, [...listed].sort((a, b) => a - b), 'pid order');
      // Read close together; other programs of that name may come and go meanwhile.
      let reference;
      let direct;
      for (let i = 0; i < 10; i++) {
        reference = pgrep();
        direct = JSON.parse((await server.request('/api/status')).text);
        if (JSON.stringify(direct.processes.map((p) => p.pid)) === JSON.stringify(reference)) break;
        await delay(100);
      }
      assert.deepEqual(direct.processes.map((p) => p.pid), reference, 'the server lists what pgrep lists');
      if (reference.length === 2) {
        assert.deepEqual(listed, ours);
        assert.equal(shown.line, `Running · pids ${ours.join(', ')}`);
      }
      for (const pid of ours) {
        const entry = shown.entries.find((e) => e.pid === pid);
        assert.match(entry.text, new RegExp(`^pid ${pid} · up \\d+ s `));
        assert.match(entry.text, / · started here$/);
      }
      await page.locator('#program-stop').click();
      await waitForStatus(page, (s) => !s.entries.some((e) => ours.includes(e.pid) && e.state !== 'zombie'), 'both gone');
    });

    // Chromium keeps a headless tab visible, so the page is told it is hidden the way a
    // browser tells it: visibilityState, then a visibilitychange event.
    const setVisibility = (page, state) => page.evaluate((value) => {
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => value });
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => value === 'hidden' });
      document.dispatchEvent(new Event('visibilitychange'));
    }, state);

    test('polls about once a second while visible, not at all while hidden, and again when shown', { timeout: testTimeoutMs }, async (t) => {
      const server = await startServer(t);
      const { page } = await openPage(t, browser, server);
      const seen = [];
      page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/api/status') seen.push(Date.now());
      });
      const count = (from, to) => seen.filter((at) => at >= from && at < to).length;
      let from = Date.now();
      await delay(3500);
      const visible = count(from, Date.now());
      assert.ok(visible >= 2 && visible <= 5, `${visible} requests in 3.5 s while visible`);

      await setVisibility(page, 'hidden');
      // A request already under way may still go out just as the page hides.
      await delay(300);
      from = Date.now();
      await delay(3000);
      assert.equal(count(from, Date.now()), 0, 'no requests while hidden');

      from = Date.now();
      await setVisibility(page, 'visible');
      await delay(300);
      assert.ok(count(from, Date.now()) >= 1, 'asks at once when shown again');
      await delay(2200);
      assert.ok(count(from, Date.now()) >= 2, 'and goes on polling');
    });

    test('each kind of status reply reads as it should', { timeout: testTimeoutMs }, async (t) => {
      const server = await startServer(t);
      const { page } = await openPage(t, browser, server);
      const entry = (pid, fields = {}) => ({
        pid, state: 'sleeping', started: '2026-12-21T11:30:05Z', uptime_seconds: 73, resident_bytes: 1437696,
        command: ['zolveran', '-x'], started_by_server: true, ...fields,
      });
      const zombie = (pid) => entry(pid, { state: 'zombie', resident_bytes: 0, command: [], started_by_server: false });
      const cases = [
        [{ running: false, processes: [] }, 'stopped', 'Stopped', []],
        [{ running: false, processes: [zombie(77)] }, 'stopped', 'Stopped', ['pid 77 · ended, not yet collected zombie · started elsewhere']],
        [{ running: true, processes: [entry(10, { uptime_seconds: 0 })] }, 'running', 'Running · pid 10 · up 0 s',
          ['pid 10 · up 0 s sleeping · 1.4 MiB · zolveran -x · started here']],
        [{ running: true, processes: [entry(10, { uptime_seconds: 3600, resident_bytes: 512 })] }, 'running', 'Running · pid 10 · up 1 h',
          ['pid 10 · up 1 h sleeping · 512 B · zolveran -x · started here']],
        [{ running: true, processes: [entry(10, { uptime_seconds: 3661 }), zombie(11)] }, 'running', 'Running · pid 10 · up 1 h 1 min',
          ['pid 10 · up 1 h 1 min sleeping · 1.4 MiB · zolveran -x · started here', 'pid 11 · ended, not yet collected zombie · started elsewhere']],
        [{ running: true, processes: [entry(5, { uptime_seconds: 90061, state: 'running' }), entry(6, { uptime_seconds: 59, started_by_server: false, command: ['zolveran-helper'] })] },
          'running', 'Running · pids 5, 6',
          ['pid 5 · up 1 d 1 h running · 1.4 MiB · zolveran -x · started here', 'pid 6 · up 59 s sleeping · 1.4 MiB · zolveran-helper · started elsewhere']],
        ['not json', 'unknown', 'Status unknown · could not check: the reply was not a status report', []],
        [{ running: true }, 'unknown', 'Status unknown · could not check: the reply was not a status report', []],
      ];
      let reply;
      await page.route('**/api/status', (route) => route.fulfill({
        contentType: 'application/json', body: typeof reply === 'string' ? reply : JSON.stringify(reply),
      }));
      for (const [body, state, line, entries] of cases) {
        reply = body;
        const want = (s) => s.state === state && s.line === line && JSON.stringify(s.entries.map((e) => e.text)) === JSON.stringify(entries);
        await waitForStatus(page, want, JSON.stringify(body));
      }
    });

    test('a failed status check says so and polling goes on until it answers again', { timeout: testTimeoutMs }, async (t) => {
      const server = await startServer(t);
      const { page } = await openPage(t, browser, server);
      let failed = 0;
      await page.route('**/api/status', (route) => {
        failed++;
        return route.fulfill({ status: 503, contentType: 'text/plain', body: 'busy\n' });
      });
      const shown = await waitForStatus(page, (s) => s.state === 'unknown', 'unknown');
      assert.equal(shown.line, 'Status unknown · could not check: 503 Service Unavailable: busy');
      const before = failed;
      await delay(2200);
      assert.ok(failed >= before + 1, `${failed - before} more tries`);
      await page.unroute('**/api/status');
      await waitForStatus(page, (s) => s.state !== 'unknown', 'known again');
    });
  });
});
