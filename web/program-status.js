// The program's status line: polls the server about once a second while the page is
// visible, and at once (then a few times quickly) after Start, Stop or Restart.
import { getStatus, statusLine, messageOf } from './api.js';
import { formatDateTime } from './time-format.js';

const pollMs = 1000;
// After an action the process appears or goes within moments; look again soon.
const followUpsMs = [150, 400, 800];

// "1 min 13 s", "2 h 5 min", "3 d 4 h": two units at most.
export function formatUptime(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const units = [['d', 86400], ['h', 3600], ['min', 60], ['s', 1]];
  const parts = [];
  let rest = s;
  for (const [name, size] of units) {
    const count = Math.floor(rest / size);
    rest -= count * size;
    if (count > 0 || (parts.length > 0 && parts.length < 2)) parts.push(`${count} ${name}`);
    if (parts.length === 2) break;
  }
  // Leading units only: "1 h 0 min" reads better as "1 h".
  while (parts.length > 1 && parts[parts.length - 1].startsWith('0 ')) parts.pop();
  return parts.length ? parts.join(' ') : '0 s';
}

function formatBytes(bytes) {
  if (!Number.isFinite(bytes) || bytes <= 0) return '';
  const units = ['B', 'KiB', 'MiB', 'GiB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${unit === 0 ? value : value.toFixed(1)} ${units[unit]}`;
}

function processItem(entry) {
  const item = document.createElement('li');
  item.dataset.pid = String(entry.pid);
  item.dataset.state = entry.state;
  const head = document.createElement('span');
  head.className = 'process-head';
  head.textContent = entry.state === 'zombie'
    ? `pid ${entry.pid} · ended, not yet collected`
    : `pid ${entry.pid} · up ${formatUptime(entry.uptime_seconds)}`;
  const details = document.createElement('span');
  details.className = 'process-details';
  const facts = [entry.state];
  const memory = formatBytes(entry.resident_bytes);
  if (memory) facts.push(memory);
  if (Array.isArray(entry.command) && entry.command.length) facts.push(entry.command.join(' '));
  facts.push(entry.started_by_server ? 'started here' : 'started elsewhere');
  details.textContent = facts.join(' · ');
  if (entry.started) {
    const when = new Date(entry.started);
    if (!Number.isNaN(when.getTime())) item.title = `Started ${formatDateTime(when)}`;
  }
  item.append(head, ' ', details);
  return item;
}

export function setUpProgramStatus() {
  const box = document.getElementById('program-status');
  const state = document.getElementById('program-state');
  const note = document.getElementById('program-note');
  const list = document.getElementById('program-processes');

  let timer;
  let followUps = [];
  // Replies are shown in the order asked, so a slow older one never hides a newer one.
  let asked = 0;
  let shown = 0;
  let inFlight = 0;
  // Others that read each report: the program panel's paths and its Restart to apply.
  const listeners = [];

  const setText = (element, text) => {
    // The live region speaks only when its words change.
    if (element.textContent !== text) element.textContent = text;
  };

  function render(result) {
    let report;
    if (result.ok) {
      try {
        report = JSON.parse(result.text);
      } catch {
        report = undefined;
      }
    }
    if (!report || !Array.isArray(report.processes)) {
      box.dataset.state = 'unknown';
      setText(state, 'Status unknown');
      const why = result.ok ? 'the reply was not a status report' : `${statusLine(result)}: ${messageOf(result)}`;
      setText(note, ` · could not check: ${why}`);
      list.replaceChildren();
      for (const listener of listeners) listener(undefined);
      return;
    }
    const live = report.processes.filter((p) => p.state !== 'zombie');
    const running = report.running === true;
    box.dataset.state = running ? 'running' : 'stopped';
    if (!running) {
      setText(state, 'Stopped');
      setText(note, '');
    } else if (live.length === 1) {
      setText(state, `Running · pid ${live[0].pid}`);
      setText(note, ` · up ${formatUptime(live[0].uptime_seconds)}`);
    } else {
      setText(state, `Running · pids ${live.map((p) => p.pid).join(', ')}`);
      setText(note, '');
    }
    list.replaceChildren(...report.processes.map(processItem));
    // One process: the status line already gives its pid and uptime.
    list.classList.toggle('single', running && live.length === 1 && report.processes.length === 1);
    for (const listener of listeners) listener(report);
  }

  async function poll() {
    const ticket = ++asked;
    inFlight++;
    const result = await getStatus();
    inFlight--;
    if (ticket > shown) {
      shown = ticket;
      render(result);
    }
    return ticket;
  }

  function schedule() {
    clearTimeout(timer);
    timer = undefined;
    if (document.visibilityState !== 'visible') return;
    timer = setTimeout(async () => {
      timer = undefined;
      await poll();
      // A hidden page, or a quicker look already queued, sets the next one itself.
      if (timer === undefined) schedule();
    }, pollMs);
  }

  function stop() {
    clearTimeout(timer);
    timer = undefined;
    for (const id of followUps) clearTimeout(id);
    followUps = [];
  }

  // Now, then a few quick looks, then the usual pace.
  function refreshNow() {
    stop();
    if (document.visibilityState !== 'visible') return;
    poll();
    followUps = followUpsMs.map((ms) => setTimeout(poll, ms));
    schedule();
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') {
      stop();
      poll();
      schedule();
    } else {
      stop();
    }
  });

  if (document.visibilityState === 'visible') {
    poll();
    schedule();
  }
  return {
    refreshNow,
    polling: () => timer !== undefined || inFlight > 0,
    onReport: (listener) => listeners.push(listener),
  };
}
