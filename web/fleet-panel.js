// The fleet's nodes as etcd lists them (GET /api/fleet): whether each has applied the
// fleet's current revision and left its file as applied, whether its program runs, and
// a link to its own page. A server that is not in fleet mode answers 404, and the panel
// stays hidden. Nodes seen on this page that have since left the list (their lease
// lapsed: stopped, or cut off from etcd) stay as rows that say so.
import { getFleet, statusLine, messageOf } from './api.js';
import { dateTime, formatTimeOfDay } from './time-format.js';

const byId = (id) => document.getElementById(id);

// Each node refreshes its record every 3 s; asking more often shows nothing new.
const pollMs = 3000;
// After a save the nodes apply it within moments; look again once they have.
const afterSaveMs = 1000;

// The listing, or undefined when the reply is not one.
export function listingOf(text) {
  try {
    const parsed = JSON.parse(text);
    if (!Array.isArray(parsed?.nodes) || !Number.isInteger(parsed.revision)) return undefined;
    const nodes = parsed.nodes.filter((node) => typeof node?.name === 'string');
    return { revision: parsed.revision, nodes };
  } catch {
    return undefined;
  }
}

const appliedOf = (node) => (Number.isInteger(node.applied_revision) ? node.applied_revision : 0);

// Where a node stands against the fleet's revision: {kind, text}, the kind one of
// success, warning and error.
export function configurationState(node, revision) {
  const applied = appliedOf(node);
  if (node.file_differs === true) {
    return { kind: 'warning', text: `File edited by hand: it differs from revision ${applied}` };
  }
  if (typeof node.apply_error === 'string' && node.apply_error) {
    return { kind: 'error', text: `Could not apply ${node.apply_error}` };
  }
  if (node.up_to_date === true) return { kind: 'success', text: 'Up to date' };
  if (applied < revision) {
    const text = applied > 0 ? `Behind: revision ${applied} of ${revision}` : `Behind: revision ${revision} not applied yet`;
    return { kind: 'warning', text };
  }
  return { kind: 'warning', text: 'Not up to date' };
}

export function programText(node) {
  if (node.running !== true) return node.running === false ? 'Stopped' : 'Unknown';
  const pids = Array.isArray(node.pids) ? node.pids.filter(Number.isInteger) : [];
  if (pids.length === 1) return `Running · pid ${pids[0]}`;
  if (pids.length > 1) return `Running · pids ${pids.join(', ')}`;
  return 'Running';
}

// Only a web address becomes a link: a record holds whatever was put at the node's key.
function pageAddress(text) {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url : undefined;
  } catch {
    return undefined;
  }
}

// Sets an element's content only when it changes, so that polling neither moves the
// focus nor makes a live region speak.
function put(element, key, build) {
  if (element.dataset.shown === key) return;
  element.dataset.shown = key;
  element.replaceChildren(...[build()].flat());
}

function span(className, text) {
  const element = document.createElement('span');
  element.className = className;
  element.textContent = text;
  return element;
}

export function setUpFleetPanel() {
  const panel = byId('fleet-panel');
  const state = byId('fleet-state');
  const trouble = byId('fleet-trouble');
  const scroll = byId('fleet-scroll');
  const rows = byId('fleet-rows');
  const refreshButton = byId('fleet-refresh');

  // 'unknown' until the server has answered, then 'fleet', or 'none' for a server
  // without fleet mode (which it keeps until it is started anew).
  let mode = 'unknown';
  // name → {tr, cells}: a row stays the same element while its node is listed.
  const shown = new Map();
  // name → {node, since}: nodes listed before on this page and not any more.
  const gone = new Map();
  let listedAt;
  let timer;
  let asking;
  let again = false;

  function rowFor(name) {
    let row = shown.get(name);
    if (row) return row;
    const tr = document.createElement('tr');
    tr.dataset.name = name;
    const cells = {};
    for (const column of ['node', 'configuration', 'applied', 'time', 'program', 'version']) {
      cells[column] = document.createElement('td');
      tr.append(cells[column]);
    }
    row = { tr, cells };
    shown.set(name, row);
    return row;
  }

  function fillRow(row, node, revision, since) {
    const { cells } = row;
    const address = pageAddress(node.address);
    const here = address?.origin === window.location.origin;
    put(cells.node, JSON.stringify([node.name, address?.href, here]), () => {
      if (!address) return [node.name, ' ', span('address', String(node.address ?? ''))];
      const link = document.createElement('a');
      link.href = address.href;
      link.textContent = node.name;
      return here ? [link, span('here-mark', ' (this server)')] : [link];
    });
    const status = since
      ? { kind: 'gone', text: `No longer registered since ${formatTimeOfDay(since)}` }
      : configurationState(node, revision);
    row.tr.className = since ? 'gone' : '';
    put(cells.configuration, JSON.stringify(status), () => span(`state ${status.kind}`, status.text));
    const applied = appliedOf(node);
    put(cells.applied, String(applied), () => (applied > 0 ? String(applied) : 'none yet'));
    const when = new Date(node.applied_at ?? NaN);
    put(cells.time, String(node.applied_at), () => (Number.isNaN(when.getTime()) ? 'never' : dateTime(when)));
    const program = since ? '—' : programText(node);
    put(cells.program, program, () => program);
    put(cells.version, String(node.version ?? ''), () => String(node.version ?? ''));
  }

  function showListing(listing) {
    const now = new Date();
    const listed = new Set(listing.nodes.map((node) => node.name));
    for (const [name, row] of shown) {
      if (!listed.has(name) && !gone.has(name)) gone.set(name, { node: row.node, since: now });
    }
    for (const name of listed) gone.delete(name);
    const entries = [
      ...listing.nodes.map((node) => ({ name: node.name, node })),
      ...[...gone].map(([name, left]) => ({ name, node: left.node, since: left.since })),
    ].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    const order = entries.map(({ name, node, since }) => {
      const row = rowFor(name);
      row.node = node;
      fillRow(row, node, listing.revision, since);
      return row.tr;
    });
    // Rows move only when the order changes: moving a row would take the focus off a
    // link in it.
    const same = order.length === rows.children.length && order.every((tr, i) => rows.children[i] === tr);
    if (!same) rows.replaceChildren(...order);
    scroll.hidden = order.length === 0;

    const count = listing.nodes.length;
    const upToDate = listing.nodes.filter((node) => node.up_to_date === true).length;
    const parts = [
      listing.revision > 0 ? `Revision ${listing.revision}` : 'Nothing saved through the fleet yet',
      `${count} node${count === 1 ? '' : 's'} registered, ${upToDate} up to date`,
    ];
    if (gone.size) parts.push(`${gone.size} no longer registered`);
    const text = `${parts.join(' · ')}.`;
    if (state.textContent !== text) state.textContent = text;
    listedAt = now;
  }

  function showTrouble(result) {
    let text = '';
    if (result) {
      const why = result.ok
        ? 'the reply was not a list of nodes'
        : `${statusLine(result)}: ${messageOf(result)}`;
      text = `Could not read the fleet (${why}).`;
      if (listedAt) text += ` The list is as it was at ${formatTimeOfDay(listedAt)}.`;
    }
    if (trouble.textContent !== text) trouble.textContent = text;
    trouble.hidden = !text;
  }

  function show(result) {
    if (result.status === 404) {
      mode = 'none';
      panel.hidden = true;
      return;
    }
    const listing = result.ok ? listingOf(result.text) : undefined;
    // No answer at all before the first one: the Program panel says the server is gone.
    if (mode === 'unknown' && result.status === 0) return;
    mode = 'fleet';
    panel.hidden = false;
    if (listing) showListing(listing);
    else if (!listedAt) state.textContent = 'The fleet could not be read.';
    showTrouble(listing ? undefined : result);
  }

  // One request at a time; a refresh asked meanwhile runs once it is back.
  function refresh() {
    if (mode === 'none') return Promise.resolve();
    if (asking) {
      again = true;
      return asking;
    }
    asking = (async () => {
      do {
        again = false;
        show(await getFleet());
      } while (again && mode !== 'none');
      asking = undefined;
    })();
    return asking;
  }

  function schedule() {
    clearTimeout(timer);
    timer = undefined;
    if (mode === 'none' || document.visibilityState !== 'visible') return;
    timer = setTimeout(async () => {
      timer = undefined;
      await refresh();
      if (timer === undefined) schedule();
    }, pollMs);
  }

  refreshButton.addEventListener('click', async () => {
    await refresh();
    schedule();
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') {
      clearTimeout(timer);
      timer = undefined;
      return;
    }
    refresh().then(schedule);
  });

  if (document.visibilityState === 'visible') refresh().then(schedule);

  // A save from this page is a new revision for every node.
  function noteSaved() {
    if (mode !== 'fleet') return;
    refresh();
    setTimeout(refresh, afterSaveMs);
  }
  return { refresh, noteSaved };
}
