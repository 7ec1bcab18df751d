// The configuration panel against the real server: checking, saving, conflicts, errors.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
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

  test('a missing file reads as no file yet, which the first save creates', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t, { config: null });
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    const direct = await server.request('/api/config');
    assert.equal(direct.status, 500);
    assert.match(direct.text, /^open config\.json: no such file or directory\n$/);
    await page.locator('#config-status.info').waitFor();
    assert.equal(await c.status.textContent(), 'No configuration file yet: config.json does not exist. Saving creates it.');
    // Something valid to start from, not an empty text marked as an error.
    assert.equal(await c.editor.inputValue(), '{}');
    assert.equal(await c.check.textContent(), 'Valid JSON');
    assert.equal(await c.save.isEnabled(), true);
    assert.equal(fs.existsSync(server.configFile), false);
    await c.editor.fill('{"made": true}');
    await c.save.click();
    await page.locator('#config-status.success').waitFor();
    assert.equal(server.readConfig(), '{\n  "made": true\n}');
    assert.equal(await c.editor.inputValue(), '{\n  "made": true\n}');
  });

  test('any other failure to read the file shows the server\'s 500 message', { timeout: testTimeoutMs }, async (t) => {
    // A directory where the file should be: not missing, yet not readable as a file.
    const server = await startServer(t, { config: null });
    fs.mkdirSync(server.configFile);
    const { page } = await openPage(t, browser, server);
    const direct = await server.request('/api/config');
    assert.equal(direct.status, 500);
    await page.locator('#config-status.error').waitFor();
    assert.equal(await ui(page).status.textContent(),
      `Could not load the configuration (500 Internal Server Error): ${direct.text.replace(/\n$/, '')}`);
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

  test('the save carries the loaded ETag as If-Match, and the 412 it meets brings the conflict prompt', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    const loaded = await server.request('/api/config');
    const tag = loaded.headers.etag;
    assert.match(tag, /^"[0-9a-f]+"$/);
    const sent = [];
    page.on('request', (request) => {
      if (new URL(request.url()).pathname === '/api/config') sent.push(`${request.method()} ${request.headers()['if-match'] ?? '-'}`);
    });
    const answers = [];
    page.on('response', (response) => {
      if (new URL(response.url()).pathname === '/api/config') answers.push(`${response.request().method()} ${response.status()}`);
    });
    await c.editor.fill('{"mine": 1}');
    const theirs = await server.request('/api/config', { method: 'POST', body: '{"theirs": 2}' });
    assert.equal(theirs.status, 200);
    const theirText = server.readConfig();
    await c.save.click();
    await c.conflict.waitFor();
    // No look before the save: the save itself is refused, so nothing slips in between.
    assert.deepEqual(answers, ['POST 412', 'GET 200']);
    assert.deepEqual(sent, [`POST ${tag}`, 'GET -']);
    assert.equal(server.readConfig(), theirText, 'nothing was overwritten');
    assert.equal(await page.locator('#conflict-server').textContent(), '- {\n-   "theirs": 2\n- }\n');
    assert.match(await c.status.textContent(), /changed on the server/);

    // Overwrite saves against the tag of what the prompt showed.
    const shownTag = (await server.request('/api/config')).headers.etag;
    assert.notEqual(shownTag, tag);
    sent.length = 0;
    await page.locator('#conflict-overwrite').click();
    await page.locator('#config-status.success').waitFor();
    assert.equal(sent[0], `POST ${shownTag}`);
    assert.equal(server.readConfig(), '{\n  "mine": 1\n}');
  });

  test('Save is highlighted while there are edits to save, and not after "Saved."', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    const highlighted = () => c.save.evaluate((button) => button.classList.contains('primary'));
    assert.equal(await highlighted(), false);
    await c.editor.fill('{"edited": true}');
    assert.equal(await highlighted(), true);
    await c.editor.fill('{"edited": tru');
    assert.equal(await highlighted(), false, 'not while the text is invalid');
    await c.editor.fill('{"edited": true}');
    await c.save.click();
    await page.locator('#config-status.success').waitFor();
    assert.equal(await c.status.textContent(), 'Saved. Showing the file as the server now holds it.');
    assert.equal(await highlighted(), false);
    const look = await c.save.evaluate((button) => {
      const style = getComputedStyle(button);
      const revert = getComputedStyle(document.getElementById('config-revert'));
      return { same: style.backgroundColor === revert.backgroundColor && style.color === revert.color };
    });
    assert.deepEqual(look, { same: true }, 'it looks like the buttons beside it');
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
  // Documents whose stored layout has a trap: key order by UTF-8 bytes (not UTF-16
  // units, not JavaScript's integer-keys-first), repeated keys, number forms, escapes.
  const formatCases = [
    ['nesting and empty containers', '{"b": 2, "a": {"x": [], "y": {}, "z": [[], [{}], {"q": [1, [2, [3]]]}]}}'],
    ['key order', '{"é": 1, "Z": 2, "a": 3, "ab": 4, "😀": 5, "\\uffff": 6, "\\ue000": 7, "": 8, "A": 9, "10": 10, "9": 11, "1": 12, "a\\u0000": 13}'],
    ['repeated keys, last wins', '{"a": 1, "b": {"x": 1, "x": [2]}, "a": 3, "\\u00e9": "escaped", "é": "raw"}'],
    ['lone surrogates become U+FFFD before keys are compared', '{"\\ud800": 1, "\\udc00": 2, "s": "\\udbff|\\ud83d\\ude00|\\ude00\\ud83d"}'],
    ['numbers', '{"n": [0, -0, 1e21, 1e20, 1.5e21, 1e-6, 1e-7, 1.234e-7, 0.1, 100, 2.50, -1.5e300, 5e-324, 1e-400, -1e-400, 12345678901234567890, 9007199254740993, 1.7976931348623157e308, 0.000001234, 123456789012345680000, 1E2, 0.30000000000000004]}'],
    ['escapes', '{"s": "<a href=\\"x\\">&amp;</a> \\u2028 \\u2029 \\/ \\b\\f\\n\\r\\t \\u0001 \\u001F \\u007f \\u00e9 é 😀 \\\\ \\u0041", "<&>": true}'],
    ['literals and blanks', ' \t\n{ "t" : true , "f" :false,"n":null , "s" : "" }\n'],
    ['null', '  null '],
    ['empty object', '{}'],
    ['already stored form', '{\n  "a": [\n    1,\n    2\n  ],\n  "b": 1\n}'],
    ['deep', `{"d": ${'['.repeat(200)}1${']'.repeat(200)}}`],
  ];

  test('Format lays the text out exactly as the server stores it', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    const format = page.locator('#config-format');
    for (const [name, text] of formatCases) {
      await c.editor.fill(text);
      assert.equal(await c.check.textContent(), 'Valid JSON', name);
      await format.click();
      const formatted = await c.editor.inputValue();
      await c.save.click();
      await page.locator('#config-status.success').waitFor();
      assert.equal(formatted, server.readConfig(), name);
      // Formatting the stored text changes nothing.
      await format.click();
      assert.equal(await c.editor.inputValue(), formatted, `${name}, twice`);
      assert.equal(await c.status.textContent(), 'Already formatted as the server stores it.', name);
      await page.evaluate(() => document.getElementById('config-status').replaceChildren());
    }
  });

  test('Format agrees with the server on a few hundred generated documents', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    let seed = 2026;
    const random = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const pick = (list) => list[random(list.length)];
    // Pieces chosen for the writer's cases: escapes, non-ASCII order, number forms.
    const keyPool = ['a', 'B', 'ab', '', 'é', '\\u00e9', '😀', '\\ud83d\\ude00', '\\uffff', '\\ue000', '10', '9', '<', '&', 'x y', '\\u0000', '\\n', '__proto__', 'constructor'];
    const stringPool = ['', 'plain', '\\\\', '\\"', '\\/', '\\u2028', '<b>&amp;</b>', '\\u001b[0m', 'tab\\there', '\\ud800', 'é😀', '\\u007f\\u0080'];
    const number = () => {
      const mantissa = `${random(2) ? '-' : ''}${random(1000)}${random(2) ? `.${random(100000)}` : ''}`;
      return random(3) ? mantissa : `${mantissa}e${pick(['', '+', '-'])}${random(330)}`;
    };
    const value = (depth) => {
      const kind = depth > 3 ? random(4) : random(6);
      if (kind === 0) return number();
      if (kind === 1) return `"${pick(stringPool)}${pick(stringPool)}"`;
      if (kind === 2) return pick(['true', 'false', 'null']);
      if (kind === 3) return String(random(100000));
      if (kind === 4) return `[${Array.from({ length: random(4) }, () => value(depth + 1)).join(', ')}]`;
      return object(depth + 1);
    };
    const object = (depth) => `{${Array.from({ length: random(5) }, () => `"${pick(keyPool)}": ${value(depth)}`).join(',')}}`;
    const documents = Array.from({ length: 300 }, () => object(0));
    const formatted = await page.evaluate(async (texts) => {
      const { formatConfigText } = await import('/json-format.js');
      const { checkConfigText } = await import('/json-check.js');
      return texts.map((text) => (checkConfigText(text).ok ? formatConfigText(text) : { invalid: true }));
    }, documents);
    let compared = 0;
    for (const [index, text] of documents.entries()) {
      assert.equal(formatted[index].invalid, undefined, `generated invalid JSON: ${text}`);
      const posted = await server.request('/api/config', { method: 'POST', body: text });
      if (posted.status === 400) {
        // Only a number beyond a double's range is refused here; Format refuses it too.
        assert.match(posted.text, /1e\+?3[0-2]\d|range/i, text);
        assert.equal(formatted[index].ok, false, text);
        continue;
      }
      assert.equal(posted.status, 200, text);
      assert.equal(formatted[index].text, server.readConfig(), text);
      compared++;
    }
    assert.ok(compared > 200, `${compared} compared`);
  });

  test('Format can be undone, is refused for invalid text and for a number the server refuses', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    const format = page.locator('#config-format');
    await c.editor.fill('{"b":1,"a":2}');
    await format.click();
    assert.equal(await c.editor.inputValue(), '{\n  "a": 2,\n  "b": 1\n}');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'config-format', 'focus stays on the button');
    assert.equal(await c.dirty.isVisible(), true);
    await c.editor.focus();
    await page.keyboard.press('Control+Z');
    assert.equal(await c.editor.inputValue(), '{"b":1,"a":2}');

    await c.editor.fill('{"a": [1,}');
    assert.equal(await format.isDisabled(), true);
    await c.editor.fill('{"a": 1e400}');
    await format.click();
    assert.equal(await c.status.textContent(), 'Not formatted: The number 1e400 is too large for the server to keep');
    assert.equal(await c.editor.inputValue(), '{"a": 1e400}');
  });

  // Where the page draws the error: the band's line, the marked character, the gutter.
  const errorMark = (page) => page.evaluate(() => {
    const editor = document.getElementById('config-editor');
    const band = document.getElementById('config-error-line');
    const mark = document.querySelector('#config-backdrop mark.error-at');
    const box = editor.getBoundingClientRect();
    const style = getComputedStyle(editor);
    const lineHeight = parseFloat(style.lineHeight);
    const lineAt = (y) => Math.floor((y - box.top - parseFloat(style.paddingTop) + editor.scrollTop) / lineHeight) + 1;
    const bandBox = band.getBoundingClientRect();
    const markBox = mark?.getBoundingClientRect();
    return {
      bandShown: !band.hidden,
      bandLine: band.hidden ? 0 : lineAt(bandBox.top + bandBox.height / 2),
      bandInView: !band.hidden && bandBox.top >= box.top && bandBox.bottom <= box.bottom,
      markText: mark?.textContent ?? null,
      markLine: markBox ? lineAt(markBox.top + markBox.height / 2) : 0,
      markLeft: markBox ? markBox.left - box.left - parseFloat(style.paddingLeft) + editor.scrollLeft : 0,
      charWidth: (() => {
        const probe = document.createElement('span');
        probe.textContent = 'x'.repeat(100);
        probe.style.font = style.font;
        document.body.append(probe);
        const width = probe.getBoundingClientRect().width / 100;
        probe.remove();
        return width;
      })(),
      gutterError: document.querySelector('#config-gutter .error-number')?.textContent ?? null,
      gutterLines: document.getElementById('config-gutter').textContent.split('\n').length,
    };
  });

  test('a syntax error is marked at its line and column, and the mark follows scrolling', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    await c.editor.fill('{\n  "a": 1,\n  "b" 2\n}');
    assert.equal(await c.check.textContent(), 'Line 3, column 7: Expected ":" after the property name, found character "2"');
    let mark = await errorMark(page);
    assert.equal(mark.bandShown, true);
    assert.equal(mark.bandLine, 3);
    assert.equal(mark.markText, '2');
    assert.equal(mark.markLine, 3);
    assert.ok(Math.abs(mark.markLeft - 6 * mark.charWidth) < 1, `mark ${mark.markLeft} px from the line start`);
    assert.equal(mark.gutterError, '3');
    assert.equal(mark.gutterLines, 4);

    // A tab before the error is as wide in the mark's layer as in the text.
    await c.editor.fill('{\n\t"b" 2\n}');
    mark = await errorMark(page);
    assert.equal(mark.markLine, 2);
    assert.ok(Math.abs(mark.markLeft - 6 * mark.charWidth) < 1, `after a tab: ${mark.markLeft} px`);

    // At the end of the text the mark is a blank after the last character.
    await c.editor.fill('{"a": [1,\n2');
    mark = await errorMark(page);
    assert.equal(mark.markText, ' ');
    assert.equal(mark.markLine, 2);
    assert.ok(Math.abs(mark.markLeft - mark.charWidth) < 1);

    // Far down a long text: Go to error scrolls there, and the mark scrolls with it.
    const lines = Array.from({ length: 150 }, (_, i) => `  "k${String(i).padStart(3, '0')}": ${i},`);
    lines[119] = '  "k119" 119,';
    await c.editor.fill(`{\n${lines.join('\n')}\n  "end": 0\n}`);
    await page.evaluate(() => {
      const editor = document.getElementById('config-editor');
      editor.setSelectionRange(0, 0);
      editor.scrollTop = 0;
    });
    await page.waitForFunction(() => document.getElementById('config-error-line').getBoundingClientRect().top
      > document.getElementById('config-editor').getBoundingClientRect().bottom);
    mark = await errorMark(page);
    assert.equal(mark.gutterError, '121');
    assert.equal(mark.gutterLines, 153);
    assert.equal(mark.bandInView, false);
    await page.locator('#config-goto-error').click();
    await page.waitForFunction(() => document.getElementById('config-editor').scrollTop > 0);
    mark = await errorMark(page);
    assert.equal(mark.bandLine, 121);
    assert.equal(mark.markLine, 121);
    assert.equal(mark.bandInView, true);
    const gutterShift = await page.evaluate(() => {
      const number = document.querySelector('#config-gutter .error-number').getBoundingClientRect();
      const band = document.getElementById('config-error-line').getBoundingClientRect();
      return Math.abs((number.top + number.bottom) / 2 - (band.top + band.bottom) / 2);
    });
    assert.ok(gutterShift < 2, `the gutter's number is ${gutterShift} px off its line`);

    // Far to the right on a long line: Go to error scrolls across to it.
    await c.editor.fill(`{"long": "${'x'.repeat(400)}" oops}`);
    await page.evaluate(() => {
      const editor = document.getElementById('config-editor');
      editor.setSelectionRange(0, 0);
      editor.scrollLeft = 0;
    });
    await page.locator('#config-goto-error').click();
    const across = await page.evaluate(() => {
      const editor = document.getElementById('config-editor').getBoundingClientRect();
      const mark = document.querySelector('#config-backdrop mark').getBoundingClientRect();
      return { inside: mark.left >= editor.left && mark.right <= editor.right, scrolled: document.getElementById('config-editor').scrollLeft };
    });
    assert.ok(across.inside && across.scrolled > 0, JSON.stringify(across));
    mark = await errorMark(page);
    assert.ok(Math.abs(mark.markLeft - 412 * mark.charWidth) < 1, `mark ${mark.markLeft} px from the line start`);

    // Mended, the marks go.
    await c.editor.fill('{"a": 1}');
    mark = await errorMark(page);
    assert.deepEqual([mark.bandShown, mark.markText, mark.gutterError], [false, null, null]);
  });

  const changeRows = (page) => page.locator('#changes-rows tr').evaluateAll((rows) => rows.map((row) => (
    row.className === 'gap' ? '…' : [...row.cells].map((cell) => cell.textContent).join('|'))));

  test('the change view lists the changed lines against the stored file, and follows the edits', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const c = ui(page);
    const toggle = page.locator('#config-changes-toggle');
    const summary = page.locator('#changes-summary');
    assert.equal(await page.locator('#config-changes').isVisible(), false);
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    assert.equal(await summary.textContent(), 'No changes against the stored file.');
    assert.deepEqual(await changeRows(page), []);

    // Stored: {\n  "greeting": "hello",\n  "workers": 4\n}
    await c.editor.fill('{\n  "greeting": "hi",\n  "workers": 4,\n  "extra": true\n}');
    assert.equal(await summary.textContent(), '2 lines removed, 3 lines added.');
    assert.deepEqual(await changeRows(page), [
      '1|1|unchanged|{',
      '2||removed|  "greeting": "hello",',
      '3||removed|  "workers": 4',
      '|2|added|  "greeting": "hi",',
      '|3|added|  "workers": 4,',
      '|4|added|  "extra": true',
      '4|5|unchanged|}',
    ]);

    // Typing updates it while it is open.
    await c.editor.fill('{\n  "greeting": "hello",\n  "workers": 5\n}');
    assert.equal(await summary.textContent(), '1 line removed, 1 line added.');
    assert.deepEqual(await changeRows(page), [
      '1|1|unchanged|{',
      '2|2|unchanged|  "greeting": "hello",',
      '3||removed|  "workers": 4',
      '|3|added|  "workers": 5',
      '4|4|unchanged|}',
    ]);

    // After a save the stored file is the new base.
    await c.save.click();
    await page.locator('#config-status.success').waitFor();
    assert.equal(await summary.textContent(), 'No changes against the stored file.');
    await toggle.click();
    assert.equal(await page.locator('#config-changes').isVisible(), false);
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  });

  test('far-apart edits show as separate groups with two lines around each', { timeout: testTimeoutMs }, async (t) => {
    const stored = `{\n${Array.from({ length: 30 }, (_, i) => `  "k${String(i).padStart(2, '0')}": ${i}`).join(',\n')}\n}`;
    const server = await startServer(t, { config: stored });
    const { page } = await openPage(t, browser, server);
    const edited = stored.replace('"k03": 3', '"k03": 33').replace('"k25": 25', '"k25": 52');
    await ui(page).editor.fill(edited);
    await page.locator('#config-changes-toggle').click();
    assert.deepEqual(await changeRows(page), [
      '3|3|unchanged|  "k01": 1,', '4|4|unchanged|  "k02": 2,',
      '5||removed|  "k03": 3,', '|5|added|  "k03": 33,',
      '6|6|unchanged|  "k04": 4,', '7|7|unchanged|  "k05": 5,',
      '…',
      '25|25|unchanged|  "k23": 23,', '26|26|unchanged|  "k24": 24,',
      '27||removed|  "k25": 25,', '|27|added|  "k25": 52,',
      '28|28|unchanged|  "k26": 26,', '29|29|unchanged|  "k27": 27,',
    ]);
    assert.equal(await page.locator('#changes-summary').textContent(), '2 lines removed, 2 lines added.');
  });

  test('the line comparison removes and adds as few lines as diff --minimal does', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    // Texts drawn from a small alphabet of lines, so that many alignments tie.
    let seed = 17;
    const random = (n) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const text = (count) => Array.from({ length: count }, () => `line ${'abcde'[random(5)]}`).join('\n');
    const pairs = Array.from({ length: 40 }, (_, i) => [text(random(30) + (i % 3 === 0 ? 0 : 1)), text(random(30) + 1)]);
    pairs.push(['', 'a'], ['a', ''], ['same\nlines', 'same\nlines'], ['a\nb\nc', 'c\nb\na']);
    const ours = await page.evaluate(async (list) => {
      const { lineChanges } = await import('/line-diff.js');
      return list.map(([a, b]) => {
        const ops = lineChanges(a, b);
        const left = ops.filter((op) => op.kind !== 'added').map((op) => op.text).join('\n');
        const right = ops.filter((op) => op.kind !== 'removed').map((op) => op.text).join('\n');
        return {
          removed: ops.filter((op) => op.kind === 'removed').length,
          added: ops.filter((op) => op.kind === 'added').length,
          rebuilt: left === a && right === b,
        };
      });
    }, pairs);
    const dir = fs.mkdtempSync(path.join(server.dir, 'diff-'));
    pairs.forEach(([a, b], index) => {
      // diff reads lines that end in a line feed; each text gets one, so both sides match.
      fs.writeFileSync(path.join(dir, 'a'), `${a}\n`);
      fs.writeFileSync(path.join(dir, 'b'), `${b}\n`);
      let output = '';
      try {
        output = execFileSync('diff', ['--minimal', path.join(dir, 'a'), path.join(dir, 'b')], { encoding: 'utf8' });
      } catch (error) {
        if (error.status !== 1) throw error;
        output = error.stdout;
      }
      const lines = output.split('\n');
      const reference = {
        removed: lines.filter((l) => l.startsWith('< ')).length,
        added: lines.filter((l) => l.startsWith('> ')).length,
        rebuilt: true,
      };
      assert.deepEqual(ours[index], reference, JSON.stringify([a, b]));
    });
  });
});
