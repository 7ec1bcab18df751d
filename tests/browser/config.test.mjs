// The configuration panel against the real server: checking, saving, conflicts, errors.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, startServer, testTimeoutMs } from './lib/harness.mjs';

const canonical = '{\n  "a": {\n    "x": []\n  },\n  "b": 2\n}';

describe('configuration panel', { timeout: testTimeoutMs * 10 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  const ui = (page) => ({
    editor: page.locator('#config-editor'),
    check: page.locator('#config-check'),
    cursor: page.locator('#config-cursor'),
    save: page.locator('#config-save'),
    revert: page.locator('#config-revert'),
    dirty: page.locator('#config-dirty'),
    status: page.locator('#config-status'),
    conflict: page.locator('#config-conflict'),
  });

  test('loads, flags invalid JSON with its place, saves and shows the canonical text', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    assert.equal(await c.editor.inputValue(), server.readConfig());
    assert.equal(await c.check.textContent(), 'Valid JSON');
    assert.equal(await c.dirty.isVisible(), false);

    await c.editor.fill('');
    await c.editor.pressSequentially('{"b": 2,\n"a": {"x": [}}');
    assert.equal(await c.check.textContent(), 'Line 2, column 13: Unexpected character "}" where a value was expected');
    assert.equal(await c.editor.getAttribute('aria-invalid'), 'true');
    assert.equal(await c.save.isDisabled(), true);
    assert.equal(await c.dirty.isVisible(), true);
    assert.equal(await c.cursor.textContent(), 'Line 2, column 15');

    // The button puts the cursor on the error.
    await page.locator('#config-goto-error').click();
    assert.equal(await c.cursor.textContent(), 'Line 2, column 13');
    await page.keyboard.type(']');
    assert.equal(await c.check.textContent(), 'Valid JSON');
    assert.equal(await c.save.isEnabled(), true);

    await c.save.click();
    await page.locator('#config-status.success').waitFor();
    assert.equal(await c.editor.inputValue(), canonical);
    assert.equal(server.readConfig(), canonical);
    assert.equal(await c.dirty.isVisible(), false);
    assert.equal(await c.revert.isDisabled(), true);
  });

  test('Save is refused for each text the server would not take as a configuration', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    const cases = [
      ['', 'Line 1, column 1: The text is empty: an object such as {} or null is needed'],
      ['[1, 2]', 'Line 1, column 1: The top level must be an object or null, not an array'],
      ['  "text"', 'Line 1, column 3: The top level must be an object or null, not a string'],
      ['{"a": 1,\n}', 'Line 2, column 1: Expected a property name in double quotes, found character "}"'],
      ['{"a": 01}', 'Line 1, column 8: Expected "," or "}", found character "1"'],
      ['{"a": "tab\there"}', 'Line 1, column 11: Unescaped character U+0009 inside a string'],
      ['{} trailing', 'Line 1, column 4: Unexpected character "t" after the end of the value'],
      ['\ufeff{}', 'Line 1, column 1: Unexpected character U+FEFF where a value was expected'],
      ['{"é": "😀", x}', 'Line 1, column 12: Expected a property name in double quotes, found character "x"'],
    ];
    for (const [text, message] of cases) {
      await c.editor.fill(text);
      assert.equal(await c.check.textContent(), message, JSON.stringify(text));
      assert.equal(await c.save.isDisabled(), true, JSON.stringify(text));
    }
    for (const text of ['null', ' {}\n', '{"deep": [[[{"x": null}]]], "n": -1.5e3}']) {
      await c.editor.fill(text);
      assert.equal(await c.check.textContent(), 'Valid JSON', JSON.stringify(text));
      assert.equal(await c.save.isEnabled(), true, JSON.stringify(text));
    }
  });

  test('the checker agrees with the browser\'s JSON.parse on every one-character edit of a document', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const disagreements = await page.evaluate(async () => {
      const { checkConfigText } = await import('/json-check.js');
      const sample = '{"a": [1, -2.5e+3, true, false, null], "b": {"c": "x\\n\\u00e9"}, "d": 0.5}';
      const inserts = ['', '{', '}', '[', ']', ',', ':', '"', '\\', '0', '-', '.', 'e', ' ', 'x', '\t'];
      const texts = new Set();
      for (let i = 0; i <= sample.length; i++) {
        for (const insert of inserts) {
          texts.add(sample.slice(0, i) + insert + sample.slice(i + 1));
          texts.add(sample.slice(0, i) + insert + sample.slice(i));
        }
      }
      const wanted = (text) => {
        try {
          const value = JSON.parse(text);
          return value === null || (typeof value === 'object' && !Array.isArray(value));
        } catch {
          return false;
        }
      };
      return [...texts].filter((text) => checkConfigText(text).ok !== wanted(text));
    });
    assert.deepEqual(disagreements, []);
  });

  test('shows the server\'s 400 message as it came and leaves the file alone', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const before = server.readConfig();
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    // Valid syntax the server still refuses: a number beyond a double's range.
    const body = '{"big": 1e400}';
    await c.editor.fill(body);
    await c.save.click();
    await page.locator('#config-status.error').waitFor();
    const direct = await server.request('/api/config', { method: 'POST', body });
    assert.equal(direct.status, 400);
    assert.equal(await c.status.textContent(), `Not saved (400 Bad Request): ${direct.text.replace(/\n$/, '')}`);
    assert.equal(server.readConfig(), before);
    assert.equal(await c.editor.inputValue(), body, 'the edits stay');
    assert.equal(await c.dirty.isVisible(), true);
  });

  test('shows the server\'s 500 message when the file cannot be read, and can create it', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t, { config: null });
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    const direct = await server.request('/api/config');
    assert.equal(direct.status, 500);
    assert.match(direct.text, /^open config\.json: no such file or directory\n$/);
    await page.locator('#config-status.error').waitFor();
    assert.equal(await c.status.textContent(),
      'Could not load the configuration (500 Internal Server Error): open config.json: no such file or directory');
    await c.editor.fill('{"made": true}');
    await c.save.click();
    await page.locator('#config-status.success').waitFor();
    assert.equal(server.readConfig(), '{\n  "made": true\n}');
  });

  test('a save by another client since loading brings the conflict prompt, not an overwrite', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    await c.editor.fill('{"mine": 1}');
    const theirs = await server.request('/api/config', { method: 'POST', body: '{"theirs": 2}' });
    assert.equal(theirs.status, 200);
    const theirText = server.readConfig();

    await c.save.click();
    await c.conflict.waitFor();
    assert.equal(server.readConfig(), theirText, 'nothing was overwritten');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'conflict-title');
    assert.equal(await page.locator('#conflict-server').textContent(), '- {\n-   "theirs": 2\n- }\n');
    assert.equal(await page.locator('#conflict-mine').textContent(), '+ {"mine": 1}\n');
    assert.match(await c.status.textContent(), /changed on the server/);
    assert.equal(await c.editor.inputValue(), '{"mine": 1}');

    // Keep editing, then save again: still a conflict, since the base is still stale.
    await page.locator('#conflict-cancel').click();
    assert.equal(await c.conflict.isVisible(), false);
    await c.save.click();
    await c.conflict.waitFor();
    assert.equal(server.readConfig(), theirText);

    await page.locator('#conflict-overwrite').click();
    await page.locator('#config-status.success').waitFor();
    assert.equal(server.readConfig(), '{\n  "mine": 1\n}');
    assert.equal(await c.editor.inputValue(), '{\n  "mine": 1\n}');
    assert.equal(await c.conflict.isVisible(), false);
  });

  test('Overwrite after a conflict conflicts again when the file changed once more', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    await c.editor.fill('{"mine": 1}');
    await server.request('/api/config', { method: 'POST', body: '{"theirs": 2}' });
    await c.save.click();
    await c.conflict.waitFor();
    await server.request('/api/config', { method: 'POST', body: '{"theirs": 3}' });
    await page.locator('#conflict-overwrite').click();
    await page.locator('#config-conflict:not([hidden]) #conflict-server:has-text("3")').waitFor();
    assert.equal(server.readConfig(), '{\n  "theirs": 3\n}');
  });

  test('Load the server\'s version after a conflict replaces the edits with the file', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    await c.editor.fill('{"mine": 1}');
    await server.request('/api/config', { method: 'POST', body: '{"theirs": 2}' });
    await c.save.click();
    await c.conflict.waitFor();
    await page.locator('#conflict-reload').click();
    await page.locator('#config-status.info:has-text("Loaded")').waitFor();
    assert.equal(await c.editor.inputValue(), '{\n  "theirs": 2\n}');
    assert.equal(await c.dirty.isVisible(), false);
    assert.equal(await c.conflict.isVisible(), false);
  });

  test('Revert restores the loaded text; leaving with edits asks first', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page, context } = await openPage(t, browser, server);
    const c = ui(page);
    const loaded = await c.editor.inputValue();
    await c.editor.focus();
    await page.keyboard.press('End');
    await page.keyboard.type(' ');
    assert.equal(await c.dirty.isVisible(), true);
    assert.match(await page.title(), /^• /);
    await c.revert.click();
    assert.equal(await c.editor.inputValue(), loaded);
    assert.equal(await c.dirty.isVisible(), false);

    // No edits: the page closes without a question.
    const dialogs = [];
    const quiet = await context.newPage();
    quiet.on('dialog', (dialog) => { dialogs.push(dialog.type()); dialog.accept(); });
    await quiet.goto(`${server.url}/`);
    await quiet.locator('#config-editor:not([readonly])').waitFor();
    await quiet.close({ runBeforeUnload: true });

    await c.editor.focus();
    await page.keyboard.type('x');
    const asked = new Promise((resolve) => page.once('dialog', (dialog) => { resolve(dialog.type()); dialog.accept(); }));
    await page.close({ runBeforeUnload: true });
    assert.equal(await asked, 'beforeunload');
    assert.deepEqual(dialogs, []);
  });
});
