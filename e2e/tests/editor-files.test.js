// The code editor in the real window against files it cannot read: the text
// it shows in their place is never written over them.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { countIn, freshHome, launch, sleep, saveShot } from '../lib/app.js';
import { By, Key, agentEnv, agentRecord, signIn, until, writeSavedState } from '../lib/agents.js';

const TEST_MS = 120000;
const PLACEHOLDER = '// Error loading file';
const css = (selector) => By.css(selector);

/** The text Monaco shows (its visible lines). */
function editorText(driver) {
  return driver.executeScript(
    `const v = document.querySelector('[data-testid=editor-panel] .monaco-editor .view-lines');
     return v ? v.innerText.replace(/\\u00a0/g, ' ') : null;`);
}

const editorTitle = (driver) =>
  driver.executeScript("return document.querySelector('[data-testid=editor-title]')?.textContent ?? null");

const notice = (driver) =>
  driver.executeScript("return document.querySelector('[data-testid=editor-panel] [role=alert]')?.textContent ?? null");

const fingerprint = (file) => {
  const st = fs.statSync(file);
  return { size: st.size, mtimeMs: st.mtimeMs, sha256: crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex') };
};

describe('the code editor and files it cannot read', () => {
  test('a file over the read bound and one that is not UTF-8: editing on, typing and Ctrl+S leave it as it is, and the editor says why', { timeout: TEST_MS }, async () => {
    const home = signIn(freshHome('editor-files'));
    const folder = path.join(home, 'proj');
    fs.mkdirSync(folder, { recursive: true });
    // 33 MiB of log lines: over the host's 32 MiB read bound.
    const big = path.join(folder, 'big.log');
    const line = 'a line of a log that grew past what the editor reads\n';
    fs.writeFileSync(big, line.repeat(Math.ceil((33 << 20) / line.length)));
    const binary = path.join(folder, 'image.bin');
    fs.writeFileSync(binary, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0xff, 0xfe, 0x00, 0xc3, 0x28, 0x0a]));
    writeSavedState(home, [agentRecord({ workspace: folder, workspaces: [folder], sessionId: 'demo-session' })]);
    const cases = [
      { file: big, says: /arquivo grande demais: \d+ bytes, acima do limite de 33554432 bytes/ },
      { file: binary, says: /stream did not contain valid UTF-8/ },
    ];
    const before = cases.map(({ file }) => fingerprint(file));

    const app = await launch({ home, env: agentEnv({ delayMs: 20 }) });
    const { driver } = app;
    try {
      await driver.wait(until.elementLocated(css('[data-testid=agent-view] textarea')), 30000);
      await (await driver.wait(until.elementLocated(css('[data-testid=editor-panel] button[title="Expand editor"]')), 15000)).click();
      await (await driver.wait(until.elementLocated(css(`[data-folder="${folder}"]`)), 10000)).click();

      for (const [i, { file, says }] of cases.entries()) {
        await (await driver.wait(until.elementLocated(css(`[data-file="${file}"]`)), 10000)).click();
        await driver.wait(async () => (await editorTitle(driver)) === path.basename(file), 10000);
        let shown = null;
        await driver.wait(async () => (shown = await editorText(driver)) === PLACEHOLDER, 30000)
          .catch(() => assert.fail(`${file}: the editor shows ${JSON.stringify(shown)}`));
        const told = await notice(driver);
        assert.match(told ?? '', new RegExp(`${path.basename(file).replace('.', '\\.')} could not be read`));
        assert.match(told, says);

        // Editing on (it stays on for the second file), then type and save as a user would.
        if (i === 0) await (await driver.findElement(css('[data-testid=editor-panel] button[title="Edit file"]'))).click();
        await (await driver.findElement(css('[data-testid=editor-panel] .monaco-editor .view-lines'))).click();
        await driver.actions().sendKeys(Key.END, 'typed over it').perform();
        await driver.actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
        await saveShot(driver, `editor-files-refused-${i}`);
        // A save goes out at once; give it time to have reached the disk if it were made.
        await sleep(1500);
        assert.deepEqual(fingerprint(file), before[i], `${file} changed on disk`);
        assert.equal(await editorText(driver), PLACEHOLDER);
        assert.equal(await countIn(driver, '[data-testid=editor-panel] [title="Unsaved changes"]'), 0);
        assert.match((await notice(driver)) ?? '', says);
      }
    } catch (e) {
      await saveShot(driver, 'editor-files-failed').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
    }
  });
});
