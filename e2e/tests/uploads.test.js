// Files dropped on the chat without a path on disk (an image dragged from a
// web page, bytes given by another program) in the real window: the page
// reads each one and the host saves it as an upload that attaches to the next
// prompt, also one sent while the file is still being read; one over the
// upload bound is left out before it is read, and a message sent without a
// file that failed to attach says so in the chat; and a call
// whose text is longer than its command takes is refused before the host
// holds all of it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { appPid, inPage, launch, saveShot } from '../lib/app.js';
import {
  Key, agentEnv, composer, homeWithSavedAgent, waitForChat, waitIdle,
} from '../lib/agents.js';
import { hostMemory } from '../lib/floods.js';

const MiB = 1024 * 1024;

/** The host's resident memory at its highest from now on: the kernel's mark is set back to what it holds now. */
function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  return hostMemory(pid).rss;
}

describe('dropped files', () => {
  test('a dropped file is read and attached; one over the upload bound is left out unread', async () => {
    const app = await launch({ home: homeWithSavedAgent('uploads'), env: agentEnv() });
    const { driver } = app;
    try {
      await composer(driver);
      const pid = await appPid(driver);
      const before = resetPeak(pid);
      // As a drop from another program comes: bytes and a name, no path. The
      // large file's bytes are never filled in, so reading it costs its size.
      await driver.executeScript(`
        const small = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x00, 0xff, 0x0a, 0x41])], 'shot.png', { type: 'image/png' });
        const large = new File([new Uint8Array(100 * 1024 * 1024)], 'huge.bin');
        window.__largeRead = false;
        const read = large.arrayBuffer.bind(large);
        large.arrayBuffer = () => { window.__largeRead = true; return read(); };
        const transfer = new DataTransfer();
        transfer.items.add(large);
        transfer.items.add(small);
        const list = document.querySelector('[data-testid=chat-list]');
        const fire = (type) => list.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
        fire('dragover');
        fire('drop');`);
      const attached = await driver.wait(async () => {
        const titles = await driver.executeScript(
          `return Array.from(document.querySelectorAll('span[title*="nalvo-uploads"]')).map((e) => e.title)`);
        return titles.length > 0 ? titles : null;
      }, 20000, 'the dropped file was never attached');
      await saveShot(driver, 'uploads-attached');
      assert.equal(attached.length, 1, `only the small file attaches: ${attached}`);
      assert.match(path.basename(attached[0]), /^[0-9a-f]{8}-shot\.png$/);
      assert.deepEqual([...fs.readFileSync(attached[0])], [0x89, 0x50, 0x4e, 0x47, 0x00, 0xff, 0x0a, 0x41]);
      assert.equal(await driver.executeScript('return window.__largeRead'), false, 'the file over the bound was read');
      const grown = hostMemory(pid).peak - before;
      assert.ok(grown <= 32, `the host grew by ${grown.toFixed(1)} MiB`);
      fs.rmSync(attached[0], { force: true });
    } finally {
      await app.stop();
    }
  });

  test('Enter pressed right after a 10 MiB drop sends the message with the file', async () => {
    const app = await launch({ home: homeWithSavedAgent('uploads'), env: agentEnv() });
    const { driver } = app;
    try {
      const box = await composer(driver);
      await box.sendKeys('look at this');
      // Bytes of a pattern the saved file is checked against; made before the
      // drop, so that the key follows the drop at once.
      await driver.executeScript(`
        const bytes = new Uint8Array(${10 * MiB});
        for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (i >> 16)) & 0xff;
        window.__dropFile = new File([bytes], 'drop-10mib.bin');
        window.__waitingSeen = false;
        new MutationObserver(() => {
          if (document.querySelector('[data-testid=waiting-send]')) window.__waitingSeen = true;
        }).observe(document.body, { subtree: true, childList: true });`);
      await driver.executeScript(`
        const transfer = new DataTransfer();
        transfer.items.add(window.__dropFile);
        const list = document.querySelector('[data-testid=chat-list]');
        list.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: transfer }));`);
      await box.sendKeys(Key.ENTER);

      const reply = await waitForChat(driver, 'You said: look at this', 60000);
      await waitIdle(driver, 60000);
      const seen = await driver.executeScript(`
        const list = document.querySelector('[data-testid=chat-list]');
        return {
          bubbles: Array.from(list.querySelectorAll('[data-item-kind=user]')).map((b) => ({
            text: b.textContent,
            files: Array.from(b.querySelectorAll('span[title]')).map((s) => s.title),
          })),
          links: Array.from(list.querySelectorAll('[data-chat-item] a')).map((a) => a.textContent),
          left: document.querySelectorAll('[data-testid=composer-attachments] span[title]').length,
          waitingSeen: window.__waitingSeen,
        };`);
      await saveShot(driver, 'uploads-sent-with-drop');
      assert.equal(seen.bubbles.length, 1, `one message: ${JSON.stringify(seen.bubbles)}\n${reply.slice(-500)}`);
      assert.equal(seen.bubbles[0].files.length, 1, `the message carries the file: ${JSON.stringify(seen.bubbles)}`);
      const saved = seen.bubbles[0].files[0];
      assert.match(path.basename(saved), /^[0-9a-f]{8}-drop-10mib\.bin$/);
      // The prompt the agent received links the saved file: its echo shows the link (the page drops a file link's address).
      assert.ok(seen.links.includes(path.basename(saved)), `the agent's echo names the file: ${JSON.stringify(seen.links)}`);
      assert.equal(seen.left, 0, 'the file stayed behind for the next message');
      assert.ok(seen.waitingSeen, 'the message never waited: the file had attached before Enter');
      const bytes = fs.readFileSync(saved);
      assert.equal(bytes.length, 10 * MiB);
      for (const i of [0, 1, 65535, 65536, 3 * MiB + 1, 10 * MiB - 1]) {
        assert.equal(bytes[i], (i * 31 + (i >> 16)) & 0xff, `byte ${i}`);
      }
      fs.rmSync(saved, { force: true });
    } finally {
      await app.stop();
    }
  });

  test('a message sent without files that failed to attach says which and why; failed files alone send nothing', async () => {
    const app = await launch({ home: homeWithSavedAgent('uploads-failed'), env: agentEnv() });
    const { driver } = app;
    try {
      const box = await composer(driver);
      // Over the upload bound (65 MiB, refused unread), one whose reading
      // fails (as a file gone from the disk), and one that attaches.
      await driver.executeScript(`
        const slice = Blob.prototype.slice;
        Blob.prototype.slice = function (...args) {
          if (this.name !== 'unreadable.txt') return slice.apply(this, args);
          return { arrayBuffer: () => Promise.reject(new DOMException('the file could not be read', 'NotReadableError')) };
        };`);
      const drop = (names) => driver.executeScript(`
        const make = {
          'huge-65mib.bin': () => new File([new Uint8Array(${65 * MiB})], 'huge-65mib.bin'),
          'unreadable.txt': () => new File(['gone'], 'unreadable.txt'),
          'fine.txt': () => new File(['fine\\n'], 'fine.txt'),
        };
        const transfer = new DataTransfer();
        for (const name of arguments[0]) transfer.items.add(make[name]());
        const list = document.querySelector('[data-testid=chat-list]');
        list.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: transfer }));`, names);
      const chipStates = () => driver.executeScript(`
        return Array.from(document.querySelectorAll('[data-testid=composer-attachments] [data-upload]'))
          .map((c) => c.getAttribute('data-upload'));`);
      const told = (text) => driver.executeScript(`
        return Array.from(document.querySelectorAll('[data-testid=chat-list] [data-chat-item]'))
          .filter((row) => row.textContent.includes(arguments[0])).length;`, text);
      const bubbles = () => driver.executeScript(`
        return Array.from(document.querySelectorAll('[data-testid=chat-list] [data-item-kind=user]')).map((b) => ({
          text: b.textContent,
          files: Array.from(b.querySelectorAll('span[title]')).map((s) => s.title),
        }));`);
      const tooLarge = 'huge-65mib.bin was not attached: larger than 64 MiB, the most an upload may hold';
      const unreadable = /unreadable\.txt was not attached: \S/;

      await drop(['huge-65mib.bin', 'unreadable.txt', 'fine.txt']);
      // Each has failed or attached before the message is sent.
      await driver.wait(async () => JSON.stringify(await chipStates()) === '["failed","failed","attached"]', 20000)
        .catch(async () => assert.fail(`the chips: ${JSON.stringify(await chipStates())}`));
      await box.sendKeys('with three files', Key.ENTER);
      const chat = await waitForChat(driver, 'You said: with three files', 30000);
      await waitIdle(driver, 30000);
      assert.equal(await told(tooLarge), 1, chat.slice(-1500));
      assert.match(chat, unreadable);
      const sent = await bubbles();
      assert.equal(sent.length, 1, JSON.stringify(sent));
      assert.deepEqual(sent[0].files.map((f) => path.basename(f).slice(9)), ['fine.txt'], JSON.stringify(sent));
      assert.equal((await chipStates()).length, 0, 'a failed file stayed in the composer');
      await saveShot(driver, 'uploads-failed-told');

      // Only failed files and no text: nothing goes, and the chat says why.
      await drop(['huge-65mib.bin']);
      await driver.wait(async () => JSON.stringify(await chipStates()) === '["failed"]', 10000);
      await box.sendKeys(Key.ENTER);
      await driver.wait(async () => (await told(tooLarge)) === 2, 10000, 'the second failed file was not told');
      assert.equal((await bubbles()).length, 1, 'a message went without its only file');
      assert.equal((await chipStates()).length, 0);
      fs.rmSync(sent[0].files[0], { force: true });
    } finally {
      await app.stop();
    }
  });

  test('a call longer than its command takes is refused before the host holds it, and the next one goes through', async () => {
    const app = await launch();
    const { driver } = app;
    try {
      const pid = await appPid(driver);
      const before = resetPeak(pid);
      const refused = await inPage(driver, (ipc, size) => ipc.invoke('save_upload', { name: 'big.bin', b64: 'A'.repeat(size) }),
        100 * MiB);
      const grown = hostMemory(pid).peak - before;
      assert.equal(refused.type, 'string', JSON.stringify(refused).slice(0, 300));
      assert.match(refused.rejected, /^bridge call refused: the arguments of save_upload are longer than its bound of \d+ bytes$/);
      assert.ok(grown <= 200, `the host grew by ${grown.toFixed(1)} MiB`);

      // A call in parts after it is whole again: 3 MiB of bytes, saved.
      const saved = await inPage(driver, (ipc, size) => ipc.invoke('save_upload', { name: 'after.bin', b64: 'QUJD'.repeat(size / 4) }),
        4 * MiB);
      assert.equal(typeof saved.value, 'string', JSON.stringify(saved).slice(0, 300));
      assert.equal(fs.statSync(saved.value).size, 3 * MiB);
      fs.rmSync(saved.value, { force: true });
    } finally {
      await app.stop();
    }
  });
});
