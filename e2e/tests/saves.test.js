// Saving the workspace in the real window: a state saved large (tool calls of
// a megabyte of code each, as agents that read big files leave) loads and
// keeps saving, within its bound in bytes; and a save the host refuses is
// shown to the user until saving works again, with nothing done meanwhile lost.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { countIn, launch, sleep } from '../lib/app.js';
import {
  agentEnv, savedAgentHome, savedState, sendPrompt, shot, stateFile, waitForChat, waitIdle, waitInPage,
} from '../lib/agents.js';
import { seedBigReads } from '../lib/chatSeed.js';

const env = agentEnv({ delayMs: 5 });
// The bound the page keeps the state file within.
const MAX_SAVED_STATE_BYTES = 32 * 1024 * 1024;

const agentBack = `() => { const row = document.querySelector('[data-testid=agent-row]');
  return !!window.__NALVO_IPC__ && !!row && !row.querySelector('[data-testid=row-connecting]'); }`;

/** Waits until the state file's chat of `agentId` holds `text`; answers whether it came. */
async function savedChatHolds(home, agentId, text, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (JSON.stringify(savedState(home)?.messages?.[agentId] ?? []).includes(text)) return true;
    if (Date.now() > deadline) return false;
    await sleep(200);
  }
}

describe('saving the workspace', () => {
  test('a state saved at about 76 MB loads, and a prompt sent after it is saved within the bound', { timeout: 240000 }, async () => {
    const { home, agent } = savedAgentHome('saves-large', (folder) => seedBigReads(66, folder));
    const seeded = fs.statSync(stateFile(home)).size;
    assert.ok(seeded > 75e6 && seeded < 77.5e6, `the seeded state takes ${seeded} bytes`);
    const app = await launch({ home, env });
    const { driver } = app;
    try {
      await waitInPage(driver, agentBack, 120000, 'the saved agent never came back');
      await sendPrompt(driver, 'after the large load');
      await waitForChat(driver, 'You said: after the large load', 60000);
      await waitIdle(driver, 60000);
      // The regular save lands first; the close then writes what is left.
      const savedBeforeClose = await savedChatHolds(home, agent.id, 'You said: after the large load', 60000);
      await shot(driver, 'saves-large-after-prompt');
      await app.stop();
      assert.ok(savedBeforeClose, 'the prompt and its reply were never saved while the window was open');

      const text = fs.readFileSync(stateFile(home), 'utf8');
      const bytes = Buffer.byteLength(text);
      assert.ok(bytes <= MAX_SAVED_STATE_BYTES, `the state file takes ${bytes} bytes`);
      const chat = JSON.parse(text).state.messages[agent.id];
      const ids = chat.map((item) => item.id);
      // The newest items stay, in order: the last reads of the seed, then the new turn.
      const seededKept = ids.filter((id) => id.startsWith('read-'));
      assert.ok(seededKept.length >= 10, `only ${seededKept.length} of the seeded reads were kept`);
      assert.deepEqual(seededKept, Array.from({ length: 66 }, (_, i) => `read-${i}`).slice(-seededKept.length));
      assert.deepEqual(ids.slice(0, seededKept.length), seededKept);
      const after = chat.slice(seededKept.length).map((item) => item.text ?? '').join('\n');
      assert.match(after, /after the large load/);
      assert.match(after, /You said: after the large load/);
      console.log(`[figure] seeded state ${seeded} bytes; saved after the prompt ${bytes} bytes, `
        + `${seededKept.length} of 66 large reads kept`);
    } finally {
      await app.stop();
    }
  });

  test('a save the host refuses is shown until saving works again, and what was done meanwhile is saved then', { timeout: 180000 }, async () => {
    const { home, agent } = savedAgentHome('saves-failing', () => [
      { type: 'message', id: 'earlier', role: 'user', text: 'an earlier prompt' },
    ]);
    const app = await launch({ home, env });
    const { driver } = app;
    const blocker = `${stateFile(home)}.tmp`;
    try {
      await waitInPage(driver, agentBack, 60000, 'the saved agent never came back');
      await waitIdle(driver);
      // A folder where the save's temporary file goes: every save fails, for
      // real, in the host's file system calls (a read-only folder would not
      // stop a save run as root).
      fs.mkdirSync(blocker);
      fs.writeFileSync(path.join(blocker, 'in-the-way'), '');
      await sendPrompt(driver, 'while saves fail');
      await waitForChat(driver, 'You said: while saves fail');

      const shown = await waitInPage(driver, `() => {
          const notices = document.querySelectorAll('[data-testid=save-failure]');
          return notices.length === 1 ? notices[0].textContent : null; }`,
      15000, 'no notice of the failing save');
      assert.match(shown, /^The workspace could not be saved: \S.*Nothing is lost while this window stays open/);
      await shot(driver, 'saves-failing-notice');

      // It stays, one notice, while the page keeps trying (after 1 s, then 2 s, ...), and no toast comes with it.
      for (let i = 0; i < 20; i++) {
        await sleep(200);
        assert.equal(await countIn(driver, '[data-testid=save-failure]'), 1, 'the notice went while saves still fail');
      }
      assert.equal(await countIn(driver, '[data-sonner-toast]'), 0, 'a toast came with the notice');
      assert.ok(!JSON.stringify(savedState(home)?.messages ?? {}).includes('while saves fail'), 'a save went through');

      fs.rmSync(blocker, { recursive: true });
      await waitInPage(driver, `() => document.querySelectorAll('[data-testid=save-failure]').length === 0`,
        40000, 'the notice stayed after saving worked again');
      assert.ok(await savedChatHolds(home, agent.id, 'You said: while saves fail', 5000),
        'the prompt sent while saves failed was not saved once saving worked');
      const ids = savedState(home).messages[agent.id].map((item) => item.id);
      assert.equal(ids[0], 'earlier');
    } finally {
      fs.rmSync(blocker, { recursive: true, force: true });
      await app.stop();
    }
  });
});
