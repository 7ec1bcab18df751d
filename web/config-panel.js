// The configuration editor: load, check as typed, format, show the changes, save
// without overwriting someone else's save, revert.
import { getConfig, saveConfig, statusLine, messageOf } from './api.js';
import { checkConfigText, lineColumn } from './json-check.js';
import { formatConfigText } from './json-format.js';
import { differingLines, renderLines } from './line-diff.js';
import { showChanges } from './change-view.js';

const byId = (id) => document.getElementById(id);

// A file that is not there yet: the server's message for it names the path.
const missingFile = /^open (.*): no such file or directory$/;

// `onSaved(when)` hears the server's time of each save.
export function setUpConfigPanel({ onSaved } = {}) {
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
  const frame = byId('config-frame');
  const gutter = byId('config-gutter');
  const backdrop = byId('config-backdrop');
  const errorLine = byId('config-error-line');
  const format = byId('config-format');
  const changesToggle = byId('config-changes-toggle');
  const changes = byId('config-changes');
  const changesSummary = byId('changes-summary');
  const changesRows = byId('changes-rows');

  // What the edits started from: the file's text as the server sent it (null when it
  // could not be read, undefined before anything was heard), the editor's form of it (a
  // textarea turns CR LF into LF), and its ETag when the server sent one.
  let base = { raw: undefined, shown: '', etag: null };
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
    // Highlighted only while there is something to save.
    save.classList.toggle('primary', dirty && lastCheck.ok);
    format.disabled = !lastCheck.ok;
    revert.disabled = !dirty;
    for (const button of [save, revert, format, overwrite, reload, cancel]) button.setAttribute('aria-disabled', String(busy));
    editor.readOnly = busy;
    editor.setAttribute('aria-busy', String(busy));
  }

  function updateCursor() {
    const { line, column } = lineColumn(editor.value, editor.selectionStart);
    cursor.textContent = `Line ${line}, column ${column}`;
  }

  // Line numbers beside the text, the error's line among them marked.
  let gutterShown = { lines: 0, errorLine: 0 };
  function updateGutter() {
    let lines = 1;
    for (let at = editor.value.indexOf('\n'); at !== -1; at = editor.value.indexOf('\n', at + 1)) lines++;
    const wrong = lastCheck.ok ? 0 : lastCheck.line;
    if (gutterShown.lines === lines && gutterShown.errorLine === wrong) return;
    gutterShown = { lines, errorLine: wrong };
    gutter.parentElement.style.width = `calc(${String(lines).length}ch + 1.25rem)`;
    const numbers = (from, to) => {
      const out = [];
      for (let n = from; n <= to; n++) out.push(n);
      return out.join('\n');
    };
    if (!wrong) {
      gutter.textContent = numbers(1, lines);
      return;
    }
    const mark = document.createElement('span');
    mark.className = 'error-number';
    mark.textContent = String(wrong);
    gutter.replaceChildren(...[
      wrong > 1 ? `${numbers(1, wrong - 1)}\n` : '',
      mark,
      wrong < lines ? `\n${numbers(wrong + 1, lines)}` : '',
    ].filter((part) => part !== ''));
  }

  // The error's place, drawn under the transparent textarea: a band across its line and
  // a mark on the character (a blank one past the end of a line or of the text). Only
  // that line is laid out again, from its start, so tabs and wide characters before the
  // mark land where the textarea shows them.
  function updateErrorMark() {
    if (lastCheck.ok) {
      backdrop.replaceChildren();
      backdrop.hidden = true;
      errorLine.hidden = true;
      return;
    }
    const text = editor.value;
    const at = lastCheck.offset;
    const lineStart = at === 0 ? 0 : text.lastIndexOf('\n', at - 1) + 1;
    const lineEnd = text.indexOf('\n', at);
    const code = text.codePointAt(at);
    const mark = document.createElement('mark');
    mark.className = 'error-at';
    mark.textContent = code === undefined || code === 0x0a || code === 0x0d ? ' ' : String.fromCodePoint(code);
    const rest = at + mark.textContent.length;
    backdrop.replaceChildren(text.slice(lineStart, at), mark, rest < lineEnd ? text.slice(rest, lineEnd) : '');
    if (lineEnd === -1 && rest < text.length) backdrop.append(text.slice(rest));
    const style = getComputedStyle(editor);
    const lineHeight = parseFloat(style.lineHeight);
    const top = `${parseFloat(style.paddingTop) + (lastCheck.line - 1) * lineHeight}px`;
    errorLine.style.top = top;
    errorLine.style.height = `${lineHeight}px`;
    backdrop.style.top = top;
    backdrop.hidden = false;
    errorLine.hidden = false;
    syncScroll();
  }

  function syncScroll() {
    const { scrollTop, scrollLeft } = editor;
    gutter.style.transform = `translateY(${-scrollTop}px)`;
    backdrop.style.transform = `translate(${-scrollLeft}px, ${-scrollTop}px)`;
    errorLine.style.transform = `translateY(${-scrollTop}px)`;
  }

  // The edits against the file as loaded: the changed lines with two around them.
  function updateChanges() {
    if (changes.hidden) return;
    showChanges({ rows: changesRows, summary: changesSummary, scroll: byId('changes-scroll') },
      base.shown, editor.value, 'No changes against the stored file.');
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
    frame.classList.toggle('invalid', !lastCheck.ok);
    updateGutter();
    updateErrorMark();
    updateChanges();
    refresh();
  }

  function setBase(raw, etag = null) {
    editor.value = raw ?? '';
    base = { raw, shown: editor.value, etag };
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
    if (result.ok) return { raw: result.text, etag: result.etag, result };
    if (result.status === 0) return { failed: true, result };
    const message = messageOf(result);
    const missing = result.status === 500 ? missingFile.exec(message) : null;
    return { raw: null, etag: null, message, missing: missing?.[1], result };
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
      setBase(state.raw, state.etag);
      if (state.missing !== undefined) {
        // Something to start from, so that the first Save creates the file.
        editor.value = '{}';
        updateCursor();
        updateCheck();
        showStatus('info', 'No configuration file yet:', `${state.missing} does not exist. Saving creates it.`);
      } else if (state.raw === null) {
        showStatus('error', `Could not load the configuration (${statusLine(state.result)}):`, state.message);
      } else {
        showStatus('info', 'Loaded.');
      }
    }
  }

  // The conflict prompt, with the server's state as it is now.
  async function conflictNow() {
    const state = await fetchState();
    busy = false;
    refresh();
    if (state.failed) {
      showStatus('error', 'Not saved: someone else saved meanwhile, and the file could not be read:', messageOf(state.result));
      return;
    }
    showConflict(state);
  }

  async function doSave() {
    if (busy || !lastCheck.ok) return;
    busy = true;
    refresh();
    showStatus('info', 'Saving…');
    if (!base.etag) {
      // No tag to save against (a missing file, or a server without them): look first
      // whether another client has saved since this page loaded the file.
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
    }
    hideConflict();
    const posted = await saveConfig(editor.value, base.etag);
    // The server saw another save since the one these edits started from.
    if (posted.status === 412) {
      await conflictNow();
      return;
    }
    if (!posted.ok) {
      busy = false;
      refresh();
      showStatus('error', `Not saved (${statusLine(posted)}):`, messageOf(posted));
      return;
    }
    onSaved?.(posted.date);
    // The server rewrites the document in its own layout; show what it now holds.
    const after = await fetchState();
    busy = false;
    if (after.failed || after.raw === null) {
      base = { raw: undefined, shown: '', etag: null };
      updateChanges();
      refresh();
      showStatus('warning', 'Saved, but the file could not be read back:', after.message ?? messageOf(after.result));
      return;
    }
    setBase(after.raw, after.etag);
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
    // Placing the caret does not always scroll to it; bring the line into view.
    const lineHeight = parseFloat(getComputedStyle(editor).lineHeight);
    const top = (lastCheck.line - 1) * lineHeight;
    if (top < editor.scrollTop || top + lineHeight > editor.scrollTop + editor.clientHeight) {
      editor.scrollTop = Math.max(0, top - editor.clientHeight / 3);
    }
    const mark = backdrop.querySelector('mark');
    if (mark) {
      const x = mark.getBoundingClientRect().left - editor.getBoundingClientRect().left;
      if (x < 0 || x > editor.clientWidth - 2 * mark.offsetWidth) editor.scrollLeft += x - editor.clientWidth / 2;
    }
    syncScroll();
    updateCursor();
  });
  save.addEventListener('click', doSave);
  editor.addEventListener('scroll', syncScroll);
  format.addEventListener('click', () => {
    if (busy || !lastCheck.ok) return;
    const formatted = formatConfigText(editor.value);
    if (!formatted.ok) {
      showStatus('error', 'Not formatted:', formatted.message);
      return;
    }
    if (formatted.text === editor.value) {
      showStatus('info', 'Already formatted as the server stores it.');
      return;
    }
    // As typed text, so that Undo brings the previous layout back.
    editor.focus();
    editor.select();
    if (!document.execCommand?.('insertText', false, formatted.text) || editor.value !== formatted.text) {
      editor.value = formatted.text;
      editor.dispatchEvent(new Event('input'));
    }
    editor.setSelectionRange(0, 0);
    editor.scrollTop = 0;
    updateCursor();
    format.focus();
    showStatus('info', 'Formatted as the server will store it.');
  });
  changesToggle.addEventListener('click', () => {
    const open = changes.hidden;
    changes.hidden = !open;
    changesToggle.setAttribute('aria-expanded', String(open));
    changesToggle.textContent = open ? 'Hide changes' : 'Show changes';
    updateChanges();
  });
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
    base = { raw: conflictState.raw, shown: base.shown, etag: conflictState.etag };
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

  // Another part of the page changed the file (a restore): show it, unless there are
  // edits, which stay; their save then meets the conflict prompt.
  async function changedOnServer(what) {
    if (busy) return;
    if (!hasUnsavedEdits()) {
      await load();
      showStatus('info', `${what}`, 'Showing the file as the server now holds it.');
      return;
    }
    showStatus('warning', `${what}`, 'Your edits are still here; saving them shows the changes first.');
  }

  load();
  return { hasUnsavedEdits, changedOnServer };
}
