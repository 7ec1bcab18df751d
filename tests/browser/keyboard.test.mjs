// The three panels used with the keyboard alone: Tab to reach, type, Enter or Space to act.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { focusedId, launchBrowser, openPage, startFixture, startServer, tabTo, testTimeoutMs } from './lib/harness.mjs';

describe('keyboard only', { timeout: testTimeoutMs * 5 }, () => {
  let browser;
  before(async () => { browser = await launchBrowser(); });
  after(async () => { await browser?.close(); });

  test('edit and save the configuration, run the program, ping, without a pointer', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const fixture = await startFixture(t, 200);
    const { page } = await openPage(t, browser, server);
    const key = (name) => page.keyboard.press(name);

    // Configuration: the editor is the first stop.
    assert.equal(await tabTo(page, 'config-editor'), 1);
    await key('Control+A');
    await page.keyboard.type('{"z": 1,\n"y": [true');
    assert.match(await page.locator('#config-check').textContent(), /^Line 2, column 11: /);
    assert.equal(await page.locator('#config-cursor').textContent(), 'Line 2, column 11');
    // Tab leaves the editor (no trap) for the error button, which takes the cursor back.
    await key('Control+Home');
    assert.equal(await page.locator('#config-cursor').textContent(), 'Line 1, column 1');
    await key('Tab');
    assert.equal(await focusedId(page), 'config-goto-error');
    await key('Enter');
    assert.equal(await focusedId(page), 'config-editor');
    assert.equal(await page.locator('#config-cursor').textContent(), 'Line 2, column 11');
    await page.keyboard.type(']}');
    assert.equal(await page.locator('#config-check').textContent(), 'Valid JSON');
    // Save from the editor with its shortcut, and once more from the button.
    await key('Control+S');
    await page.locator('#config-status.success').waitFor();
    assert.equal(server.readConfig(), '{\n  "y": [\n    true\n  ],\n  "z": 1\n}');
    await key('Control+End');
    await page.keyboard.type(' ');
    await tabTo(page, 'config-save');
    const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.equal(outline, 'solid', 'the focused button shows it');
    await key('Enter');
    await page.locator('#config-status.success').waitFor();
    assert.equal(await focusedId(page), 'config-save', 'focus stays on Save');
    assert.equal(await page.locator('#config-dirty').isVisible(), false);

    // Program: Enter on Start, Space on Stop, Enter on Restart.
    await tabTo(page, 'program-start');
    await key('Enter');
    await page.locator('#activity > li:nth-child(1)').waitFor();
    assert.equal(await focusedId(page), 'program-start');
    await key('Tab');
    assert.equal(await focusedId(page), 'program-stop');
    await key('Space');
    await page.locator('#activity > li:nth-child(2)').waitFor();
    await key('Tab');
    await key('Enter');
    await page.locator('#activity > li:nth-child(3)').waitFor();
    assert.deepEqual(await page.locator('#activity > li strong').allTextContents(), ['Restart', 'Stop', 'Start']);
    assert.equal(await page.locator('#activity > li').first().locator('.message').textContent(), 'Application restarted');

    // Ping: type the address, Enter submits; arrows pick https, Enter on Check.
    await tabTo(page, 'ping-address');
    await page.keyboard.type(fixture.bind);
    await key('Enter');
    await page.locator('#ping-result[data-state="up"]').waitFor();
    await tabTo(page, 'ping-http');
    await key('ArrowRight');
    assert.equal(await focusedId(page), 'ping-https');
    assert.equal(await page.locator('#ping-https').isChecked(), true);
    await key('Tab');
    assert.equal(await focusedId(page), 'ping-check');
    const asked = page.waitForRequest((request) => request.url().includes('/_ping'));
    await key('Enter');
    assert.equal(new URL((await asked).url()).searchParams.get('protocol'), 'https');
    await page.locator('#ping-result[data-state="unreachable"]').waitFor();
  });

  test('the conflict prompt takes the focus and its choices work from the keyboard', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    await tabTo(page, 'config-editor');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('{"mine": true}');
    await server.request('/api/config', { method: 'POST', body: '{"theirs": true}' });
    await page.keyboard.press('Control+S');
    await page.locator('#config-conflict').waitFor();
    assert.equal(await focusedId(page), 'conflict-title');
    // Both texts can be reached for scrolling, then the choices.
    assert.equal(await tabTo(page, 'conflict-server'), 1);
    assert.equal(await tabTo(page, 'conflict-mine'), 1);
    assert.equal(await tabTo(page, 'conflict-overwrite'), 1);
    await page.keyboard.press('Enter');
    await page.locator('#config-status.success').waitFor();
    assert.equal(server.readConfig(), '{\n  "mine": true\n}');
    assert.equal(await focusedId(page), 'config-editor');
  });

  test('Format and the change view work from the keyboard, and Tab passes through them', { timeout: testTimeoutMs }, async (t) => {
    const server = await startServer(t);
    const { page } = await openPage(t, browser, server);
    const key = (name) => page.keyboard.press(name);
    await tabTo(page, 'config-editor');
    await key('Control+A');
    await page.keyboard.type('{"b": 1, "a": 2}');
    await tabTo(page, 'config-format');
    await key('Enter');
    assert.equal(await page.locator('#config-editor').inputValue(), '{\n  "a": 2,\n  "b": 1\n}');
    assert.equal(await focusedId(page), 'config-format');
    await key('Tab');
    assert.equal(await focusedId(page), 'config-changes-toggle');
    await key('Space');
    assert.equal(await page.locator('#config-changes-toggle').getAttribute('aria-expanded'), 'true');
    assert.equal(await page.locator('#config-changes').isVisible(), true);
    // The list of changed lines can take the focus, for scrolling, and lets it go again.
    await key('Tab');
    assert.equal(await focusedId(page), 'changes-scroll');
    await key('Tab');
    assert.notEqual(await focusedId(page), 'changes-scroll');
    await key('Shift+Tab');
    assert.equal(await focusedId(page), 'changes-scroll');
    await key('Shift+Tab');
    assert.equal(await focusedId(page), 'config-changes-toggle');
    await key('Enter');
    assert.equal(await page.locator('#config-changes').isVisible(), false);
  });
});
