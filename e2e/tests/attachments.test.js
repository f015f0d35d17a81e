// Files the user attaches reach the agent in the real window: the prompt links
// each one by a file URI that names it, and the agent (the demo agent's
// /attached, which reads every linked file through the client) may read it
// wherever it lies, while what lies beside it stays closed. Files come as a
// drop without a path (saved as an upload), as a dropped file:// URI, and from
// the file dialog; the last is read again after a restart. A reply that names
// an attached file by its URI offers that file. A file too large to read whole
// is read in parts (the read's line and limit).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { launch, saveShot } from '../lib/app.js';
import {
  By, agentEnv, agentHome, agentRecord, chatText, composer, queueDialogAnswers, sendPrompt, waitForChat, waitIdle,
  waitInPage, writeSavedState,
} from '../lib/agents.js';

const ODD = 'V odd #1 (50%) ?.txt';

/** A signed-in HOME whose saved agent works in `proj`, with a folder `outside` beside it. */
function homeWithAgent(label) {
  const { home, dirs, dialogAnswers } = agentHome(label, { folders: ['proj', 'outside'] });
  writeSavedState(home, [agentRecord({ sessionId: 'demo-session', workspace: dirs.proj, workspaces: [dirs.proj] })]);
  return { home, dirs, dialogAnswers };
}

/** The paths of the composer's attachment chips, once there are `count` of them. */
async function chips(driver, count) {
  return waitInPage(driver, `(count) => {
      const titles = Array.from(document.querySelectorAll('[data-testid=agent-view] span[title^="/"]')).map((e) => e.title);
      return titles.length === count ? titles : null;
    }`, 20000, `the composer never showed ${count} attached file(s)`, count);
}

/** Drops on the chat list, as another program would: `files` as bytes and a name, or `uris` as a uri-list. */
async function drop(driver, { files = [], uris = null }) {
  await driver.executeScript(`
    const [files, uris] = arguments;
    const transfer = new DataTransfer();
    for (const f of files) transfer.items.add(new File([f.text], f.name, { type: 'text/plain' }));
    if (uris !== null) transfer.setData('text/uri-list', uris);
    const list = document.querySelector('[data-testid=chat-list]');
    const fire = (type) => list.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
    fire('dragover');
    fire('drop');`, files, uris);
}

async function noBlockedBox(driver) {
  const text = await chatText(driver);
  assert.doesNotMatch(text, /Blocked: the agent tried to/, text.slice(-1500));
}

describe('attached files reach the agent', () => {
  test('a file dropped without a path is linked by a URI that names it, and the agent reads it through the client', async () => {
    const { home } = homeWithAgent('attach-drop');
    const app = await launch({ home, env: agentEnv() });
    const { driver } = app;
    try {
      await composer(driver);
      await drop(driver, { files: [{ name: ODD, text: 'first line of the odd one\nsecond line\n' }] });
      const [saved] = await chips(driver, 1);
      assert.equal(path.basename(saved).slice(9), ODD);
      assert.equal(path.basename(path.dirname(saved)), 'nalvo-uploads');

      await sendPrompt(driver, '/attached');
      // The agent turned the link back into the saved file's path and read it.
      await waitForChat(driver, `${ODD}: read 38 bytes from ${saved}; first line: first line of the odd one`);
      await waitIdle(driver);
      await noBlockedBox(driver);
      await saveShot(driver, 'attachments-dropped-read');
      fs.rmSync(saved, { force: true });
    } catch (e) {
      await saveShot(driver, 'attachments-failed-drop');
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('a dropped file://localhost URI attaches that file, which the agent may read', async () => {
    const { home, dirs } = homeWithAgent('attach-uri');
    const file = path.join(dirs.outside, 'from a file manager #2.txt');
    fs.writeFileSync(file, 'dropped by URI\n');
    const app = await launch({ home, env: agentEnv() });
    const { driver } = app;
    try {
      await composer(driver);
      const uri = `file://localhost${file.split('/').map(encodeURIComponent).join('/')}`;
      await drop(driver, { uris: `${uri}\r\nfile://otherhost/etc/hostname\r\n` });
      assert.deepEqual(await chips(driver, 1), [file]);

      await sendPrompt(driver, '/attached');
      await waitForChat(driver, `read 15 bytes from ${file}; first line: dropped by URI`);
      await waitIdle(driver);
      await noBlockedBox(driver);
    } catch (e) {
      await saveShot(driver, 'attachments-failed-uri');
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('a reply naming an attached file by its encoded URI offers that file, and opens it', async () => {
    const { home, dirs, dialogAnswers } = homeWithAgent('attach-chip');
    const file = path.join(dirs.outside, 'relatório café.txt');
    fs.writeFileSync(file, 'linha do relatório\n');
    const app = await launch({ home, env: agentEnv({ dialogAnswers }) });
    const { driver } = app;
    try {
      await composer(driver);
      queueDialogAnswers(dialogAnswers, [file]);
      await (await driver.findElement(By.css('button[aria-label="Attach files"]'))).click();
      assert.deepEqual(await chips(driver, 1), [file]);
      // The demo agent echoes the text, which names the file by its encoded
      // URI, and the prompt's link to it as Markdown: [name](the same URI).
      const uri = `file://${file.split('/').map(encodeURIComponent).join('/')}`;
      assert.match(uri, /relat%C3%B3rio%20caf%C3%A9\.txt$/);
      await sendPrompt(driver, `here it is: ${uri}`);
      await waitForChat(driver, `You said: here it is: ${uri}`);
      await waitIdle(driver);
      const offered = await driver.executeScript(`
        return Array.from(document.querySelectorAll('[data-testid=chat-list] [data-item-kind=reply] button[title]'))
          .map((b) => ({ name: b.textContent, title: b.title }));`);
      assert.deepEqual(offered, [{ name: 'relatório café.txt', title: `${file} — open document` }]);
      await saveShot(driver, 'attachments-uri-chip');

      await (await driver.findElement(By.css('[data-testid=chat-list] [data-item-kind=reply] button[title]'))).click();
      await waitInPage(driver, `(name) => document.querySelector('[data-testid=editor-title]')?.textContent === name
          && (document.querySelector('[data-testid=editor-panel] .monaco-editor .view-lines')?.textContent ?? '')
            .replace(/\u00a0/g, ' ').includes('linha do relatório')`,
      20000, 'the chip did not open the file in the editor', path.basename(file));
    } catch (e) {
      await saveShot(driver, 'attachments-failed-uri-chip');
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('a file picked outside the agent\'s folders is readable, also after a restart; its sibling is not', async () => {
    const { home, dirs, dialogAnswers } = homeWithAgent('attach-pick');
    const picked = path.join(dirs.outside, 'picked.md');
    const sibling = path.join(dirs.outside, 'sibling.md');
    fs.writeFileSync(picked, '# Picked\nbody\n');
    fs.writeFileSync(sibling, 'not attached\n');
    const refused = (p) => `Reading ${p} failed: acesso negado: ${p} está fora das pastas de trabalho liberadas do agente (${dirs.proj}).`;

    let app = await launch({ home, env: agentEnv({ dialogAnswers }) });
    try {
      await composer(app.driver);
      queueDialogAnswers(dialogAnswers, [picked]);
      await (await app.driver.findElement(By.css('button[aria-label="Attach files"]'))).click();
      assert.deepEqual(await chips(app.driver, 1), [picked]);
      await sendPrompt(app.driver, '/attached');
      await waitForChat(app.driver, `picked.md: read 14 bytes from ${picked}; first line: # Picked`);
      await waitIdle(app.driver);
      await noBlockedBox(app.driver);

      await sendPrompt(app.driver, `/read ${sibling}`);
      await waitForChat(app.driver, refused(sibling));
      await waitForChat(app.driver, `Blocked: the agent tried to read ${sibling}`);
      await sendPrompt(app.driver, `/read ${dirs.outside}`);
      await waitForChat(app.driver, refused(dirs.outside));
      await waitIdle(app.driver);
    } catch (e) {
      await saveShot(app.driver, 'attachments-failed-pick');
      throw e;
    } finally {
      await app.stop();
    }

    // The grant is kept with the agent: its restored session reads the file again.
    app = await launch({ home, env: agentEnv({ dialogAnswers }) });
    try {
      await composer(app.driver);
      await sendPrompt(app.driver, `/read ${picked}`);
      await waitForChat(app.driver, /picked\.md has 3 lines:\s*# Picked\s+body/);
      await sendPrompt(app.driver, `/read ${sibling}`);
      await waitForChat(app.driver, refused(sibling));
      await waitIdle(app.driver);
    } catch (e) {
      await saveShot(app.driver, 'attachments-failed-restart');
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('a 40 MiB text file attached is read in part by the agent through the client; a whole read is told to go in parts', async () => {
    const { home, dirs, dialogAnswers } = homeWithAgent('attach-large');
    const big = path.join(dirs.outside, 'large log.txt');
    const lines = [];
    let size = 0;
    for (let i = 1; size < 40 << 20; i++) {
      const line = `line ${i}\n`;
      lines.push(line);
      size += line.length;
    }
    fs.writeFileSync(big, lines.join(''));
    lines.length = 0;

    const app = await launch({ home, env: agentEnv({ dialogAnswers }) });
    try {
      await composer(app.driver);
      queueDialogAnswers(dialogAnswers, [big]);
      await (await app.driver.findElement(By.css('button[aria-label="Attach files"]'))).click();
      assert.deepEqual(await chips(app.driver, 1), [big]);
      await sendPrompt(app.driver, '/attached 2 3');
      await waitForChat(app.driver, `large log.txt: lines 2 to 4 of ${big}, 20 bytes: "line 2\\nline 3\\nline 4"`);
      await waitIdle(app.driver);
      await noBlockedBox(app.driver);

      // The whole file at once is over the bound: the agent is told its size and what to do.
      await sendPrompt(app.driver, `/read ${big}`);
      await waitForChat(app.driver, `Reading ${big} failed: arquivo grande demais: ${size} bytes, acima do limite de ` +
        `33554432 bytes de uma leitura inteira; leia-o em partes, com line e limit: ${big}`);
      await waitIdle(app.driver);
      await saveShot(app.driver, 'attachments-large-in-parts');
    } catch (e) {
      await saveShot(app.driver, 'attachments-failed-large');
      throw e;
    } finally {
      await app.stop();
    }
  });
});
