// Saving the workspace in the real window: a state saved large (tool calls of
// a megabyte of code each, as agents that read big files leave) loads and
// keeps saving, within its bound in bytes; past the bound, heavy reads are cut
// and every light item is kept, in each chat; and a save the host refuses is
// shown to the user until saving works again, with nothing done meanwhile lost.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { countIn, freshHome, launch, sleep } from '../lib/app.js';
import {
  agentEnv, agentRecord, savedAgentHome, savedState, sendPrompt, shot, signIn, stateFile, waitForChat, waitIdle,
  waitInPage, writeSavedState,
} from '../lib/agents.js';
import { seedBigReads, seedChat } from '../lib/chatSeed.js';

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

/** Waits until every one of `count` saved agents is back, none still connecting. */
async function agentsBack(driver, count) {
  await waitInPage(driver, `(count) => { const rows = document.querySelectorAll('[data-testid=agent-row]');
      return !!window.__NALVO_IPC__ && rows.length === count
        && Array.from(rows).every((row) => !row.querySelector('[data-testid=row-connecting]')); }`,
  180000, 'the saved agents never came back', count);
}

/** A HOME with the saved `chats` (each a list of items, given its folder), one agent each, opened on the first. */
function savedChatsHome(label, chats) {
  const home = signIn(freshHome(label));
  const folder = path.join(home, 'proj');
  fs.mkdirSync(folder);
  const agents = chats.map((_, k) => agentRecord({
    id: `11111111-2222-4333-8444-${String(k).padStart(12, '0')}`, name: `Agent ${k}`, sessionId: `session-${k}`,
    workspace: folder, workspaces: [folder],
  }));
  writeSavedState(home, agents, Object.fromEntries(agents.map((a, k) => [a.id, chats[k](folder)])));
  return { home, agents };
}

/** `count` light items of a day's chat (prompts, replies, thoughts, small tool calls), their ids prefixed. */
const lightItems = (prefix, count, folder) => seedChat(count, folder).map((item) => ({ ...item, id: `${prefix}${item.id}` }));

/** One read of a big file of about `bytes`, as an agent's read tool call leaves it. */
const bigRead = (id, bytes, folder) => ({ ...seedBigReads(1, folder, bytes)[0], id });

/**
 * Sends a prompt to the open agent, waits until the state file holds its
 * reply, closes the window as the user does, and answers the state file's
 * text and its saved state.
 */
async function promptAndClose(app, agentId, prompt) {
  const { driver, home } = app;
  await sendPrompt(driver, prompt);
  await waitForChat(driver, `You said: ${prompt}`, 60000);
  await waitIdle(driver, 60000);
  const saved = await savedChatHolds(home, agentId, `You said: ${prompt}`, 90000);
  await app.stop();
  assert.ok(saved, 'the prompt and its reply were never saved while the window was open');
  const text = fs.readFileSync(stateFile(home), 'utf8');
  return { text, state: JSON.parse(text).state };
}

/** `saved` holds every item of `light`, whole and in order; the read `readId` is kept, cut, and says so. */
function keepsLightItems(label, saved, light, readId) {
  const byId = new Map(saved.map((item) => [item.id, item]));
  const missing = light.filter((item) => !byId.has(item.id)).map((item) => item.id);
  assert.deepEqual(missing, [], `${label}: light items left out of the save`);
  for (const item of light) assert.deepEqual(byId.get(item.id), item, `${label}: ${item.id} was changed`);
  const order = saved.map((item) => item.id).filter((id) => light.some((item) => item.id === id));
  assert.deepEqual(order, light.map((item) => item.id), `${label}: the light items' order`);
  const read = byId.get(readId);
  assert.ok(read, `${label}: the big read itself was left out`);
  assert.match(read.content[0].content.text, /more characters were not kept when the workspace was saved\]$/, `${label}: the cut read says so`);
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

  test('a chat with a 46 MB read among 100 light items, and another chat, keep every light item after a prompt and a close', { timeout: 240000 }, async () => {
    let a = [];
    let b = [];
    const { home, agents } = savedChatsHome('saves-heavy-read', [
      (folder) => (a = [...lightItems('a-', 100, folder), bigRead('big-read', 46_000_000, folder),
        { type: 'message', id: 'a-reply', role: 'assistant', text: 'The file is long; its first lines declare paths.' }]),
      (folder) => (b = lightItems('b-', 30, folder)),
    ]);
    const seeded = fs.statSync(stateFile(home)).size;
    assert.ok(seeded > MAX_SAVED_STATE_BYTES, `the seeded state takes ${seeded} bytes`);
    const app = await launch({ home, env });
    try {
      await agentsBack(app.driver, 2);
      const { text, state } = await promptAndClose(app, agents[0].id, 'after the big read');
      const bytes = Buffer.byteLength(text);
      assert.ok(bytes <= MAX_SAVED_STATE_BYTES, `the state file takes ${bytes} bytes`);
      const light = a.filter((item) => item.id !== 'big-read');
      keepsLightItems('the chat with the read', state.messages[agents[0].id], light, 'big-read');
      assert.match(JSON.stringify(state.messages[agents[0].id].slice(-4)), /You said: after the big read/);
      assert.deepEqual(state.messages[agents[1].id], b, 'the other chat was not saved whole');
      assert.ok(bytes > MAX_SAVED_STATE_BYTES - 2 * 1024 * 1024, `the read was cut to ${bytes} bytes, not to what fits`);
      console.log(`[figure] seeded state ${seeded} bytes; saved after the prompt ${bytes} bytes`);
    } finally {
      await app.stop();
    }
  });

  test('ten chats of light items around an 8 MB read each keep every light item after a prompt and a close', { timeout: 240000 }, async () => {
    const chats = Array.from({ length: 10 }, () => []);
    const { home, agents } = savedChatsHome('saves-ten-reads', chats.map((_, k) => (folder) => {
      chats[k] = [...lightItems(`c${k}-`, 4, folder), bigRead(`read-${k}`, 8_000_000, folder), ...lightItems(`c${k}-after-`, 2, folder)];
      return chats[k];
    }));
    const seeded = fs.statSync(stateFile(home)).size;
    assert.ok(seeded > 2 * MAX_SAVED_STATE_BYTES, `the seeded state takes ${seeded} bytes`);
    const app = await launch({ home, env });
    try {
      await agentsBack(app.driver, 10);
      const { text, state } = await promptAndClose(app, agents[0].id, 'after ten reads');
      const bytes = Buffer.byteLength(text);
      assert.ok(bytes <= MAX_SAVED_STATE_BYTES, `the state file takes ${bytes} bytes`);
      agents.forEach((agent, k) => {
        keepsLightItems(`chat ${k}`, state.messages[agent.id], chats[k].filter((item) => item.id !== `read-${k}`), `read-${k}`);
      });
      console.log(`[figure] seeded state ${seeded} bytes; saved after the prompt ${bytes} bytes`);
    } finally {
      await app.stop();
    }
  });

  test('light history past the bound: the oldest items go, the window says how many, and the restored chats open saying so', { timeout: 240000 }, async () => {
    // Five chats of 150 replies of 50 KB: 37.5 MB, no item heavy enough to cut.
    const reply = 'word '.repeat(10_000);
    const chats = Array.from({ length: 5 }, (_, k) => Array.from({ length: 150 }, (_, i) => ({
      type: 'message', id: `c${k}-${i}`, role: 'assistant', text: `${k}.${i} ${reply}`,
    })));
    const { home, agents } = savedChatsHome('saves-left-out', chats.map((chat) => () => chat));
    let app = await launch({ home, env });
    let lost = 0;
    try {
      await agentsBack(app.driver, 5);
      const shown = await waitInPage(app.driver, `() => document.querySelector('[data-testid=save-left-out]')?.textContent || null`,
        60000, 'the window never said that the save left items out');
      await shot(app.driver, 'saves-left-out-notice');
      // The notice comes as the save is made; the file, once the host has written it.
      const deadline = Date.now() + 60000;
      while (fs.statSync(stateFile(home)).size > MAX_SAVED_STATE_BYTES && Date.now() < deadline) await sleep(200);
      const text = fs.readFileSync(stateFile(home), 'utf8');
      assert.ok(Buffer.byteLength(text) <= MAX_SAVED_STATE_BYTES, `the state file takes ${Buffer.byteLength(text)} bytes`);
      const saved = JSON.parse(text).state.messages;
      agents.forEach((agent, k) => {
        const [note, ...kept] = saved[agent.id];
        assert.ok(kept.length > 100, `chat ${k} kept only ${kept.length} items`);
        assert.deepEqual(kept.map((item) => item.id), chats[k].slice(-kept.length).map((item) => item.id));
        assert.deepEqual(note, {
          type: 'message', id: 'saves-left-out', role: 'info', leftOut: 150 - kept.length,
          text: `Earlier items not kept when the workspace was saved (it has a size limit): ${150 - kept.length}`,
        });
        lost += 150 - kept.length;
      });
      assert.equal(shown, `Items of history left out of the saved workspace, which has a size limit: ${lost}. `
        + 'They stay here while this window is open.');
      await app.stop();

      app = await launch({ home, env });
      await agentsBack(app.driver, 5);
      const first = await waitInPage(app.driver, `() => { const list = document.querySelector('[data-testid=chat-list]');
          if (!list) return null;
          list.scrollTop = 0;
          const row = list.querySelector('[data-chat-item]');
          return row && row.getAttribute('data-chat-item') === 'saves-left-out' ? row.textContent : null; }`,
      30000, 'the restored chat does not open with the note');
      assert.match(first, new RegExp(`Earlier items not kept when the workspace was saved \\(it has a size limit\\): ${150 - (saved[agents[0].id].length - 1)}`));
      await shot(app.driver, 'saves-left-out-restored');
      console.log(`[figure] ${lost} of 750 items left out of a 37.5 MB state of light items`);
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
