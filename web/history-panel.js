// The saved versions of the configuration: the list, any one of them with its changes
// against the file as it is now or against another version, and a restore after a
// confirmation that shows what it changes.
import { getConfig, getHistory, getVersion, restoreVersion, statusLine, messageOf } from './api.js';
import { showChanges } from './change-view.js';
import { dateTime } from './time-format.js';

const byId = (id) => document.getElementById(id);

// The value of the comparison choice that stands for the file as it is now.
const currentChoice = 'current';

export function formatSize(bytes) {
  if (!Number.isFinite(bytes) || bytes < 0) return '';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${units[unit]}`;
}

export function actionText(version) {
  if (version.action === 'restore') {
    return version.restored_from != null ? `restore of version ${version.restored_from}` : 'restore';
  }
  if (version.action === 'external') return 'edited outside the server';
  return String(version.action ?? '');
}

// The list's reply: an array of versions, or an object that holds one.
function versionsOf(text) {
  try {
    const parsed = JSON.parse(text);
    const list = Array.isArray(parsed) ? parsed : parsed?.versions;
    return Array.isArray(list) ? list : undefined;
  } catch {
    return undefined;
  }
}

// `onNewest(when)` hears the server's time of the newest version whenever the list is
// read, `onRestored(when, id)` that of each restore made here.
export function setUpHistoryPanel({ onNewest, onRestored } = {}) {
  const state = byId('history-state');
  const scroll = byId('history-scroll');
  const rows = byId('history-rows');
  const refreshButton = byId('history-refresh');
  const view = byId('version-view');
  const title = byId('version-title');
  const facts = byId('version-facts');
  const against = byId('version-against');
  const restore = byId('version-restore');
  const close = byId('version-close');
  const text = byId('version-text');
  const leftHead = byId('version-left-head');
  const rightHead = byId('version-right-head');
  const confirm = byId('restore-confirm');
  const confirmTitle = byId('restore-title');
  const confirmExplain = byId('restore-explain');
  const yes = byId('restore-yes');
  const cancel = byId('restore-cancel');
  const outcome = byId('history-outcome');
  const versionChanges = {
    rows: byId('version-changes-rows'), summary: byId('version-summary'), scroll: byId('version-changes-scroll'),
  };
  const restoreChanges = {
    rows: byId('restore-changes-rows'), summary: byId('restore-summary'), scroll: byId('restore-changes-scroll'),
  };

  let versions = [];
  // The version shown, its text, and the file as it is now with its ETag.
  let shown;
  let current;
  // Version texts never change once saved; each is asked for once.
  const texts = new Map();
  let busy = false;

  function say(kind, heading, message = '') {
    outcome.replaceChildren();
    outcome.className = `outcome ${kind}`;
    const strong = document.createElement('strong');
    strong.textContent = heading;
    outcome.append(strong);
    if (message) {
      const span = document.createElement('span');
      span.className = 'message';
      span.textContent = message;
      outcome.append(' ', span);
    }
  }

  function setBusy(value) {
    busy = value;
    for (const button of [refreshButton, restore, yes, cancel, ...rows.querySelectorAll('button')]) {
      button.setAttribute('aria-disabled', String(value));
    }
  }

  async function versionText(id) {
    if (texts.has(id)) return { ok: true, text: texts.get(id) };
    const result = await getVersion(id);
    if (!result.ok) return { ok: false, result };
    texts.set(id, result.text);
    return { ok: true, text: result.text };
  }

  async function currentFile() {
    const result = await getConfig();
    if (!result.ok) return { ok: false, result };
    return { ok: true, text: result.text, etag: result.etag };
  }

  const normal = (value) => value.replace(/\r\n/g, '\n');

  // The file holds the version whose SHA-256 begins with its ETag's hex.
  const holdsFile = (version) => {
    const tag = /^"([0-9a-f]+)"$/.exec(current?.etag ?? '');
    return Boolean(tag && typeof version.sha256 === 'string' && version.sha256.startsWith(tag[1]));
  };

  function row(version) {
    const tr = document.createElement('tr');
    tr.dataset.id = String(version.id);
    const when = new Date(version.time);
    const cells = [
      String(version.id),
      Number.isNaN(when.getTime()) ? String(version.time ?? '') : dateTime(when),
      version.user || 'no sign-in',
      version.client || (version.action === 'external' ? 'outside the server' : '—'),
      formatSize(version.bytes),
      actionText(version),
    ];
    for (const value of cells) {
      const td = document.createElement('td');
      td.append(value);
      tr.append(td);
    }
    if (holdsFile(version)) {
      const mark = document.createElement('span');
      mark.className = 'current-mark';
      mark.textContent = ' (current)';
      tr.cells[0].append(mark);
    }
    const td = document.createElement('td');
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Show';
    button.setAttribute('aria-label', `Show version ${version.id}`);
    button.addEventListener('click', () => show(version.id));
    td.append(button);
    tr.append(td);
    return tr;
  }

  async function refresh() {
    const result = await getHistory();
    if (result.status === 404) {
      versions = [];
      rows.replaceChildren();
      scroll.hidden = true;
      state.textContent = 'The server keeps no history of the configuration (it is started without -history).';
      return;
    }
    const list = result.ok ? versionsOf(result.text) : undefined;
    if (!list) {
      state.textContent = result.ok
        ? 'Could not read the history: the reply was not a list of versions.'
        : `Could not read the history (${statusLine(result)}): ${messageOf(result)}`;
      return;
    }
    versions = [...list].sort((a, b) => b.id - a.id);
    current = await currentFile();
    rows.replaceChildren(...versions.map(row));
    scroll.hidden = versions.length === 0;
    state.textContent = versions.length
      ? `${versions.length} saved version${versions.length === 1 ? '' : 's'}, newest first.`
      : 'No version saved yet: each save from now on is kept here.';
    markShown();
    if (versions.length) onNewest?.(Date.parse(versions[0].time));
    if (shown && !versions.some((v) => v.id === shown.id)) hideView();
  }

  function markShown() {
    for (const tr of rows.children) {
      if (shown && tr.dataset.id === String(shown.id)) tr.setAttribute('aria-current', 'true');
      else tr.removeAttribute('aria-current');
    }
  }

  function fillChoices(id) {
    const keep = against.value || currentChoice;
    const options = [new Option('the file as it is now', currentChoice)];
    for (const v of versions) {
      if (v.id !== id) options.push(new Option(`version ${v.id}`, String(v.id)));
    }
    against.replaceChildren(...options);
    against.value = options.some((o) => o.value === keep) ? keep : currentChoice;
  }

  async function compare() {
    if (!shown) return;
    const choice = against.value;
    let left;
    let leftName;
    if (choice === currentChoice) {
      current = await currentFile();
      if (!current.ok) {
        say('error', 'Could not read the current file:', messageOf(current.result));
        return;
      }
      left = current.text;
      leftName = 'Current line';
    } else {
      const other = await versionText(Number(choice));
      if (!other.ok) {
        say('error', `Could not read version ${choice}:`, `${statusLine(other.result)}: ${messageOf(other.result)}`);
        return;
      }
      left = other.text;
      leftName = `Line in version ${choice}`;
    }
    leftHead.textContent = leftName;
    rightHead.textContent = `Line in version ${shown.id}`;
    const same = choice === currentChoice
      ? `Version ${shown.id} is the same as the file as it is now.`
      : `Version ${shown.id} is the same as version ${choice}.`;
    showChanges(versionChanges, normal(left), normal(shown.text), same);
  }

  async function show(id) {
    if (busy) return;
    const version = versions.find((v) => v.id === id);
    const got = await versionText(id);
    if (!got.ok) {
      say('error', `Could not read version ${id} (${statusLine(got.result)}):`, messageOf(got.result));
      return;
    }
    shown = { id, text: got.text, version };
    hideConfirm();
    outcome.replaceChildren();
    outcome.className = 'outcome';
    title.textContent = `Version ${id}`;
    facts.textContent = [
      version?.time ? `saved ${dateTime(new Date(version.time)).textContent}` : '',
      version?.user ? `by ${version.user}` : '',
      version?.client ? `from ${version.client}` : '',
      version ? actionText(version) : '',
      version ? formatSize(version.bytes) : '',
      version?.requests?.length > 1 ? `one write for ${version.requests.length} saves` : '',
      version?.sha256 ? `SHA-256 ${version.sha256}` : '',
    ].filter(Boolean).join(' · ');
    text.textContent = got.text;
    fillChoices(id);
    view.hidden = false;
    markShown();
    await compare();
    title.focus();
  }

  function hideView() {
    view.hidden = true;
    shown = undefined;
    hideConfirm();
    markShown();
  }

  function hideConfirm() {
    confirm.hidden = true;
  }

  async function askRestore() {
    if (busy || !shown) return;
    current = await currentFile();
    if (!current.ok) {
      say('error', 'Could not read the current file:', messageOf(current.result));
      return;
    }
    confirmTitle.textContent = `Restore version ${shown.id}?`;
    confirmExplain.textContent = `Restoring saves version ${shown.id} as the new current file (it is kept as a new version).`
      + ' These are the lines it changes:';
    yes.textContent = `Restore version ${shown.id}`;
    showChanges(restoreChanges, normal(current.text), normal(shown.text),
      `Version ${shown.id} is the same as the file as it is now.`);
    confirm.hidden = false;
    confirmTitle.focus();
  }

  async function doRestore() {
    if (busy || !shown || !current?.ok) return;
    const id = shown.id;
    setBusy(true);
    say('info', `Restoring version ${id}…`);
    const result = await restoreVersion(id, current.etag);
    setBusy(false);
    if (result.status === 412) {
      say('warning', 'Not restored:', 'someone else saved since these changes were shown; look at them again.');
      await askRestore();
      return;
    }
    if (!result.ok) {
      say('error', `Not restored (${statusLine(result)}):`, messageOf(result));
      return;
    }
    hideConfirm();
    say('success', `Restored version ${id}.`, 'It is now the current file.');
    onRestored?.(result.date, id);
    await refresh();
    await compare();
  }

  refreshButton.addEventListener('click', async () => {
    if (busy) return;
    setBusy(true);
    await refresh();
    setBusy(false);
  });
  against.addEventListener('change', compare);
  restore.addEventListener('click', askRestore);
  close.addEventListener('click', () => {
    hideView();
    refreshButton.focus();
  });
  yes.addEventListener('click', doRestore);
  cancel.addEventListener('click', () => {
    if (busy) return;
    hideConfirm();
    restore.focus();
  });

  // The server's word on its history: a write that failed shows until one works again.
  const trouble = byId('history-trouble');
  function noteStatus(history) {
    const text = typeof history?.error === 'string' && history.error
      ? `The history cannot be written, so saves are not kept as versions: ${history.error}`
      : '';
    if (trouble.textContent !== text) trouble.textContent = text;
    trouble.hidden = !text;
  }

  refresh();
  // Saves elsewhere on the page add versions.
  return { refresh, noteStatus };
}
