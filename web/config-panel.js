// The configuration editor: load, check as typed, save without overwriting someone
// else's save, revert.
import { getConfig, saveConfig, statusLine, messageOf } from './api.js';
import { checkConfigText, lineColumn } from './json-check.js';
import { differingLines, renderLines } from './line-diff.js';

const byId = (id) => document.getElementById(id);

export function setUpConfigPanel() {
  const editor = byId('config-editor');
  const cursor = byId('config-cursor');
  const check = byId('config-check');
  const gotoError = byId('config-goto-error');
  const dirtyMark = byId('config-dirty');
  const save = byId('config-save');
  const revert = byId('config-revert');
  const status = byId('config-status');
  const conflict = byId('config-conflict');
  const conflictTitle = byId('conflict-title');
  const conflictServer = byId('conflict-server');
  const conflictMine = byId('conflict-mine');
  const overwrite = byId('conflict-overwrite');
  const reload = byId('conflict-reload');
  const cancel = byId('conflict-cancel');

  // What the edits started from: the file's text as the server sent it (null when it
  // could not be read, undefined before anything was heard), and the editor's form of
  // it (a textarea turns CR LF into LF).
  let base = { raw: undefined, shown: '' };
  // The server's state seen when a conflict was found; Overwrite takes it as the new base.
  let conflictState;
  let lastCheck = { ok: false };
  let busy = true;

  const hasUnsavedEdits = () => editor.value !== base.shown;

  function showStatus(kind, heading, message = '') {
    status.replaceChildren();
    status.className = `outcome ${kind}`;
    const strong = document.createElement('strong');
    strong.textContent = heading;
    status.append(strong);
    if (message) {
      const text = document.createElement('span');
      text.className = 'message';
      text.textContent = message;
      status.append(' ', text);
    }
  }

  function refresh() {
    const dirty = hasUnsavedEdits();
    dirtyMark.hidden = !dirty;
    document.title = `${dirty ? '• ' : ''}zolveran · config server`;
    // While a request runs, buttons say so with aria-disabled, which keeps keyboard focus
    // on them; a native disabled would drop it.
    save.disabled = !lastCheck.ok;
    revert.disabled = !dirty;
    for (const button of [save, revert, overwrite, reload, cancel]) button.setAttribute('aria-disabled', String(busy));
    editor.readOnly = busy;
    editor.setAttribute('aria-busy', String(busy));
  }

  function updateCursor() {
    const { line, column } = lineColumn(editor.value, editor.selectionStart);
    cursor.textContent = `Line ${line}, column ${column}`;
  }

  function updateCheck() {
    lastCheck = checkConfigText(editor.value);
    if (lastCheck.ok) {
      check.className = 'check valid';
      check.textContent = 'Valid JSON';
      gotoError.hidden = true;
    } else {
      check.className = 'check invalid';
      check.textContent = `Line ${lastCheck.line}, column ${lastCheck.column}: ${lastCheck.message}`;
      gotoError.hidden = false;
    }
    editor.setAttribute('aria-invalid', String(!lastCheck.ok));
    refresh();
  }

  function setBase(raw) {
    editor.value = raw ?? '';
    base = { raw, shown: editor.value };
    editor.setSelectionRange(0, 0);
    updateCursor();
    updateCheck();
  }

  function hideConflict() {
    conflict.hidden = true;
    conflictState = undefined;
  }

  function showConflict(state) {
    conflictState = state;
    const serverText = state.raw ?? `(The file cannot be read: ${state.message})`;
    const marks = differingLines(serverText.replace(/\r\n/g, '\n'), editor.value);
    renderLines(conflictServer, marks.a, marks.left, '-');
    renderLines(conflictMine, marks.b, marks.right, '+');
    conflict.hidden = false;
    showStatus('warning', 'Not saved:', 'the file changed on the server since you loaded it.');
    conflictTitle.focus();
  }

  // The server's current file as a state to compare with the base.
  async function fetchState() {
    const result = await getConfig();
    if (result.ok) return { raw: result.text, result };
    if (result.status === 0) return { failed: true, result };
    return { raw: null, message: messageOf(result), result };
  }

  async function load() {
    busy = true;
    refresh();
    hideConflict();
    const state = await fetchState();
    busy = false;
    if (state.failed) {
      setBase(undefined);
      showStatus('error', 'Could not load the configuration:', messageOf(state.result));
    } else {
      setBase(state.raw);
      if (state.raw === null) {
        showStatus('error', `Could not load the configuration (${statusLine(state.result)}):`, state.message);
      } else {
        showStatus('info', 'Loaded.');
      }
    }
  }

  async function doSave() {
    if (busy || !lastCheck.ok) return;
    busy = true;
    refresh();
    showStatus('info', 'Saving…');
    // Another client may have saved since this page loaded the file: look first.
    const state = await fetchState();
    if (state.failed) {
      busy = false;
      refresh();
      showStatus('error', 'Not saved: could not read the file first:', messageOf(state.result));
      return;
    }
    if (state.raw !== base.raw) {
      busy = false;
      refresh();
      showConflict(state);
      return;
    }
    hideConflict();
    const posted = await saveConfig(editor.value);
    if (!posted.ok) {
      busy = false;
      refresh();
      showStatus('error', `Not saved (${statusLine(posted)}):`, messageOf(posted));
      return;
    }
    // The server rewrites the document in its own layout; show what it now holds.
    const after = await fetchState();
    busy = false;
    if (after.failed || after.raw === null) {
      base = { raw: undefined, shown: '' };
      refresh();
      showStatus('warning', 'Saved, but the file could not be read back:', after.message ?? messageOf(after.result));
      return;
    }
    setBase(after.raw);
    showStatus('success', 'Saved.', 'Showing the file as the server now holds it.');
  }

  editor.addEventListener('input', () => {
    updateCursor();
    updateCheck();
  });
  for (const event of ['keyup', 'click', 'select', 'focus']) editor.addEventListener(event, updateCursor);
  document.addEventListener('selectionchange', () => {
    if (document.activeElement === editor) updateCursor();
  });
  editor.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 's') {
      event.preventDefault();
      doSave();
    }
  });
  gotoError.addEventListener('click', () => {
    if (lastCheck.ok) return;
    editor.focus();
    editor.setSelectionRange(lastCheck.offset, lastCheck.offset);
    updateCursor();
  });
  save.addEventListener('click', doSave);
  revert.addEventListener('click', () => {
    if (busy) return;
    editor.value = base.shown;
    updateCursor();
    updateCheck();
    showStatus('info', 'Reverted to the text as loaded.');
    editor.focus();
  });
  overwrite.addEventListener('click', () => {
    if (busy || !conflictState) return;
    // Overwrite what was compared, and only that: a further save elsewhere conflicts again.
    base = { raw: conflictState.raw, shown: base.shown };
    hideConflict();
    editor.focus();
    doSave();
  });
  reload.addEventListener('click', async () => {
    if (busy) return;
    await load();
    editor.focus();
  });
  cancel.addEventListener('click', () => {
    if (busy) return;
    hideConflict();
    showStatus('warning', 'Not saved.', 'Your edits are still here; the file on the server differs from the one you loaded.');
    editor.focus();
  });

  load();
  return { hasUnsavedEdits };
}
