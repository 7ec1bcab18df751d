// Debian's etcd (etcd-server) as one member on loopback ports, its data in a temporary
// directory; ended by its pid when the test ends. Tests that need it skip where it is
// not installed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { closedPort, delay } from './harness.mjs';

export const etcdBinary = '/usr/bin/etcd';

// A reason to skip, or false when etcd is there.
export function etcdMissing() {
  try {
    fs.accessSync(etcdBinary, fs.constants.X_OK);
    return false;
  } catch {
    return `${etcdBinary} is not installed (Debian's etcd-server)`;
  }
}

// Attempts at ports nobody else takes between our probe and etcd's bind.
const portAttempts = 3;
// Reads tried while it starts, 100 ms apart: a single member elects itself at once.
const readyAttempts = 150;

async function serving(url) {
  try {
    const response = await fetch(`${url}/v3/kv/range`, {
      method: 'POST', body: '{"key":"AA=="}', signal: AbortSignal.timeout(1000),
    });
    await response.text();
    return response.status === 200;
  } catch {
    return false;
  }
}

async function end(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGKILL');
  await Promise.race([gone, delay(5000)]);
}

// Resolves to {url} once the member serves reads.
export async function startEtcd(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'config-server-etcd-'));
  let child;
  t.after(async () => {
    if (child) await end(child);
    fs.rmSync(dir, { recursive: true, force: true });
  });
  for (let attempt = 0; attempt < portAttempts; attempt++) {
    const client = `http://127.0.0.1:${await closedPort()}`;
    const peer = `http://127.0.0.1:${await closedPort()}`;
    const started = spawn(etcdBinary, [
      '--name', 'm0', '--data-dir', path.join(dir, `m0-${attempt}`),
      '--listen-client-urls', client, '--advertise-client-urls', client,
      '--listen-peer-urls', peer, '--initial-advertise-peer-urls', peer,
      '--initial-cluster', `m0=${peer}`, '--initial-cluster-state', 'new',
      '--heartbeat-interval', '100', '--election-timeout', '500', '--log-level', 'error',
    ], { stdio: ['ignore', 'ignore', 'ignore'] });
    let exited = false;
    started.once('exit', () => { exited = true; });
    started.once('error', () => { exited = true; });
    child = started;
    for (let i = 0; i < readyAttempts && !exited; i++) {
      if (await serving(client)) return { url: client };
      await delay(100);
    }
    await end(started);
  }
  throw new Error('etcd did not start');
}
