// Starts the real server in a scratch directory with fake companion programs, a fixture
// to ping, and Debian's Chromium through playwright-core.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const webDir = path.join(repoRoot, 'web');
export const serverBinary = path.resolve(
  process.env.CONFIG_SERVER_BINARY || path.join(repoRoot, 'build/test/config-server'));
export const outputDir = path.resolve(process.env.BROWSER_TEST_OUTPUT || path.join(here, '..', 'output'));

// Every wait in the page is bounded by this; the server answers on loopback in milliseconds.
export const waitMs = 5000;
// Whole-test bound for node's runner.
export const testTimeoutMs = 60000;
// Attempts at finding a port nobody else takes between our probe and the server's bind.
const portAttempts = 5;
// Connection attempts while the server starts, 50 ms apart.
const readyAttempts = 100;

export const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function findChromium() {
  const setting = process.env.CHROMIUM;
  if (setting) return setting;
  for (const dir of (process.env.PATH || '').split(':')) {
    if (!dir.startsWith('/')) continue;
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not here
      }
    }
  }
  throw new Error('chromium not found on PATH (set CHROMIUM to its path)');
}

// `args`: more command-line switches for Chromium.
export async function launchBrowser({ args = [] } = {}) {
  const root = process.getuid?.() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Chromium refuses to start as root with its sandbox on; for anyone else keep it.
    chromiumSandbox: !root,
    // Playwright gives each launch a fresh, empty profile directory of its own.
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...(root ? ['--no-sandbox'] : []),
      ...args,
    ],
    timeout: 30000,
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// A port on which nothing listens.
export const closedPort = freePort;

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

function writeScript(file, body) {
  fs.writeFileSync(file, `#!/bin/sh\n${body}`, { mode: 0o755 });
}

const defaultConfig = '{\n  "greeting": "hello",\n  "workers": 4\n}';

// How long a companion that stays runs at most, in tenths of a second.
const companionTenths = 600;

// The server in a fresh working directory: web/ copied in, config.json, and fake
// "zolveran" and "pkill" first on PATH, so the real pkill is never run. With `stays`,
// each fake zolveran notes its pid and runs (at most a minute) until the fake pkill
// ends the ones this server started, by those pids. `env`: more of the server's
// environment (test aids).
export async function startServer(t, { config = defaultConfig, args = [], stays = false, env = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'config-server-browser-'));
  let child;
  const pids = path.join(dir, 'zolveran.pids');
  // Pages close before the server stops: a page that polls would see it gone.
  const beforeStop = [];
  t.after(async () => {
    for (const close of beforeStop) await close();
    if (child) await stopProcess(child);
    for (const pid of companionPids(pids)) killCompanion(pid);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  fs.cpSync(webDir, path.join(dir, 'web'), { recursive: true });
  if (config !== null) fs.writeFileSync(path.join(dir, 'config.json'), config);
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const calls = path.join(dir, 'calls.log');
  const zolveran = stays
    ? [
      '# Fake companion program: notes that it ran and its pid, then stays a while.',
      `echo "zolveran $*" >> '${calls}'`,
      `echo $$ >> '${pids}'`,
      'n=0',
      `while [ "$n" -lt ${companionTenths} ]; do /bin/sleep 0.1; n=$((n + 1)); done`,
      '',
    ].join('\n')
    : `# Fake companion program: notes that it ran and ends at once.\necho "zolveran $*" >> '${calls}'\n`;
  writeScript(path.join(bin, 'zolveran'), zolveran);
  // The restart runs ./zolveran from the working directory.
  writeScript(path.join(dir, 'zolveran'), zolveran.replace('zolveran $*', './zolveran $*'));
  const hold = path.join(dir, 'pkill.hold');
  const exitFile = path.join(dir, 'pkill.exit');
  writeScript(path.join(bin, 'pkill'), [
    "# Fake pkill: notes its arguments, waits (at most 5 s) while the hold file exists,",
    "# then exits with the status written in pkill.exit (0 when there is none).",
    `echo "pkill $*" >> '${calls}'`,
    // Only the companions this server started, and only while they still are ones.
    `[ -f '${pids}' ] && while read pid; do`,
    '  [ "$(cat /proc/$pid/comm 2>/dev/null)" = zolveran ] && kill "$pid"',
    `done < '${pids}'`,
    'n=0',
    `while [ -e '${hold}' ] && [ "$n" -lt 100 ]; do /bin/sleep 0.05; n=$((n + 1)); done`,
    'code=0',
    `[ -f '${exitFile}' ] && read code < '${exitFile}'`,
    'exit "$code"',
    '',
  ].join('\n'));

  let port;
  let stderr = '';
  for (let attempt = 0; attempt < portAttempts && !child; attempt++) {
    port = await freePort();
    const started = spawn(serverBinary, ['-addr', `127.0.0.1:${port}`, ...args], {
      cwd: dir,
      env: { ...process.env, ...env, PATH: `${bin}:${process.env.PATH || '/usr/bin:/bin'}` },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    started.stderr.on('data', (chunk) => { stderr += chunk; });
    let exited = false;
    started.once('exit', () => { exited = true; });
    started.once('error', () => { exited = true; });
    for (let i = 0; i < readyAttempts && !exited; i++) {
      if (await canConnect(port)) {
        child = started;
        break;
      }
      await delay(50);
    }
    if (!child && !exited) started.kill('SIGKILL');
  }
  assert.ok(child, `the server did not start (${serverBinary}): ${stderr}`);

  const url = `http://127.0.0.1:${port}`;
  return {
    dir,
    url,
    port,
    beforeStop,
    configFile: path.join(dir, 'config.json'),
    readConfig: () => fs.readFileSync(path.join(dir, 'config.json'), 'utf8'),
    // The pids of the fake companions started so far.
    companions: () => companionPids(pids),
    calls: () => (fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').split('\n').filter(Boolean) : []),
    // Stops the server (SIGTERM, then SIGKILL after the wait) before the test ends.
    stop: () => stopProcess(child),
    setPkillExit: (code) => fs.writeFileSync(exitFile, `${code}\n`),
    holdPkill: () => fs.writeFileSync(hold, ''),
    releasePkill: () => fs.rmSync(hold, { force: true }),
    // Another client of the same server.
    request: async (pathname, init) => {
      const response = await fetch(url + pathname, { ...init, signal: AbortSignal.timeout(waitMs) });
      return { status: response.status, text: await response.text(), headers: Object.fromEntries(response.headers) };
    },
  };
}

function companionPids(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(Number);
}

// Ends a fake companion this test started, if that pid still is one.
function killCompanion(pid) {
  try {
    if (fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'zolveran') process.kill(pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

async function stopProcess(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const ended = await Promise.race([gone.then(() => true), delay(waitMs).then(() => false)]);
  if (!ended) child.kill('SIGKILL');
}

// A remote server for the relay to ping: answers /_ping with `status`, anything else 404.
export async function startFixture(t, status) {
  const seen = [];
  const server = http.createServer((request, response) => {
    seen.push(`${request.method} ${request.url}`);
    response.statusCode = request.url === '/_ping' ? status : 404;
    response.end('fixture\n');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  }));
  return { bind: `127.0.0.1:${server.address().port}`, seen };
}

// The page's own policy, as the server sends it with its HTML.
export const pagePolicy = "default-src 'self'; img-src 'self' data:; base-uri 'none'; "
  + "form-action 'self'; frame-ancestors 'none'";

// A page on the server, with every failure, every request and every violation of its
// Content-Security-Policy recorded; the context closes at the end of the test, which also
// checks that the page stayed on its host and broke none of its policy. `address`: the
// page's address when not the server's own (one with credentials in it, say); `prepare`:
// what to do with the page before it loads (routes for the requests it makes at once).
export async function openPage(t, browser, server, {
  colorScheme = 'light', viewport = { width: 1280, height: 900 }, address = `${server.url}/`, prepare,
  ...options
} = {}) {
  const context = await browser.newContext({ colorScheme, viewport, ...options });
  context.setDefaultTimeout(waitMs);
  context.setDefaultNavigationTimeout(waitMs);
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  // Chromium logs every error status as a console error; those of the endpoints are
  // outcomes the page shows, while any for its own files is a fault.
  const endpoints = new Set(['/api/config', '/api/status', '/api/start', '/api/stop', '/api/restart', '/_ping', '/api/fleet']);
  const isEndpoint = (pathname) => endpoints.has(pathname) || pathname.startsWith('/api/config/history');
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    if (/^Failed to load resource: the server responded with a status of/.test(message.text())) return;
    problems.push(`console: ${message.text()}`);
  });
  page.on('response', (response) => {
    const { pathname } = new URL(response.url());
    if (response.status() >= 400 && !isEndpoint(pathname)) {
      problems.push(`${response.status()} for ${pathname}`);
    }
  });
  page.on('request', (request) => requests.push(request.url()));
  const violations = [];
  await context.exposeBinding('reportPolicyViolation', (_source, text) => violations.push(text));
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      window.reportPolicyViolation(`${event.effectiveDirective} blocked ${event.blockedURI}`
        + ` at ${event.sourceFile}:${event.lineNumber}`);
    });
  });
  server.beforeStop?.push(() => context.close());
  t.after(async () => {
    await context.close();
    const origin = new URL(server.url).origin;
    const elsewhere = requests.filter((url) => !url.startsWith('data:') && new URL(url).origin !== origin);
    assert.deepEqual(elsewhere, [], 'the page asked another host');
    assert.deepEqual(problems, [], 'the page reported errors');
    assert.deepEqual(violations, [], 'the page broke its Content-Security-Policy');
  });
  await prepare?.(page);
  const response = await page.goto(address);
  assert.equal(response.headers()['content-security-policy'], pagePolicy);
  assert.equal(response.headers()['x-frame-options'], 'DENY');
  await page.locator('#config-editor:not([readonly])').waitFor();
  return { page, context, requests, problems };
}

// Presses Tab until the element with this id has the focus; fails after `limit` presses.
export async function tabTo(page, id, { limit = 40, key = 'Tab' } = {}) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(key);
    if (await page.evaluate(() => document.activeElement?.id) === id) return i + 1;
  }
  assert.fail(`#${id} not reached with ${limit} presses of ${key}`);
}

export const focusedId = (page) => page.evaluate(() => document.activeElement?.id);

export function saveScreenshotPath(name) {
  fs.mkdirSync(outputDir, { recursive: true });
  return path.join(outputDir, name);
}
