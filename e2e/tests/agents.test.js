// Agents in the real window with the stand-in agent tool and the demo agent:
// creation with its progress steps, streamed replies, file access through the
// page's folder guard, permissions, modes, queueing and stopping, persistence
// across a restart, crashes and kills, and reordering the list.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { launch } from '../lib/app.js';
import {
  By, agentEnv, agentHome, agentProcesses, agentRows, byText, chatText, composer, createAgent,
  creationStepsSeen, processAlive, savedState, selectAgent, sendPrompt, shot, waitFor, waitForChat,
  waitIdle, waitInPage,
} from '../lib/agents.js';

describe('agents in the window', () => {
  test('signs in, creates an agent through the dialog and role picker, and streams its first reply', async () => {
    const { home, dirs, dialogAnswers } = agentHome('create', { signedIn: false });
    const app = await launch({ home, env: agentEnv({ dialogAnswers }) });
    const { driver } = app;
    try {
      await (await waitFor(driver, byText('button', 'Continue with Nalvo'))).click();
      await waitFor(driver, byText('button', 'Start Agent'), 30000);

      const id = await createAgent(driver, {
        dialogAnswers, folder: dirs.proj, button: 'Start Agent', roleName: 'Tester', watch: true,
      });
      // The dialog runs through spawn, handshake and session; the role is
      // listed as a fourth step, which the demo agent (no such mode) skips.
      await waitInPage(driver, `() => (window.__creationSeen || []).some((s) => s.endsWith('ready'))`,
        15000, 'the creation dialog never showed the agent as ready');
      const seen = await creationStepsSeen(driver);
      assert.deepEqual(seen.at(-1),
        'spawn:done handshake:done session:done profession:done ready');
      for (const snap of seen) assert.match(snap, /^spawn:\S+ handshake:\S+ session:\S+ profession:\S+/);
      assert.ok(!seen.some((s) => s.includes('profession:current')), `profession was never reached: ${seen}`);
      // Whatever states were caught between paints, they only move forward.
      const current = seen.map((s) => /(\w+):current/.exec(s)?.[1]).filter(Boolean);
      const rank = current.map((p) => ['spawn', 'handshake', 'session'].indexOf(p));
      assert.deepEqual(rank, [...rank].sort((a, b) => a - b), `steps went back: ${seen.join(' | ')}`);
      assert.ok(!rank.includes(-1), seen.join(' | '));
      await shot(driver, 'agents-01-created');
      // The dialog goes away by itself shortly after "ready".
      await driver.wait(async () => (await driver.findElements(By.css('[data-testid=creation-dialog]'))).length === 0, 10000);

      const rows = await agentRows(driver);
      assert.equal(rows.length, 1);
      assert.equal(rows[0].id, id);
      assert.ok(rows[0].active);
      assert.match(rows[0].name, /^\S+ \S+$/);
      const rowText = await driver.executeScript(`return document.querySelector('[data-testid=agent-row]').innerText`);
      assert.match(rowText, /TESTER/i);
      assert.match(rowText, /proj/);
      assert.match(rowText, /Demo agent/);

      await sendPrompt(driver, 'hello from the window');
      await waitForChat(driver, 'You said: hello from the window');
      await waitIdle(driver);
      // The thought streamed before the message, folded until opened; the
      // plan's finished entry is marked in the chat.
      await (await waitFor(driver, By.css('[data-testid=chat-list] button[aria-expanded=false]'))).click();
      const chat = await waitForChat(driver, 'The user wrote 21 characters; I will echo them.');
      assert.ok(chat.indexOf('I will echo them') < chat.indexOf('You said:'), chat);
      await waitForChat(driver, 'Task completed— Echo it back', 5000);
      await shot(driver, 'agents-02-first-reply');

      await sendPrompt(driver, '/plan Draft; Review; Ship');
      await waitForChat(driver, 'Working on: Ship.');
      await waitIdle(driver);
      const planDone = await driver.executeScript(`return document.body.innerText`);
      for (const entry of ['Draft', 'Review', 'Ship']) assert.ok(planDone.includes(entry), `plan entry ${entry} not shown`);

      await sendPrompt(driver, '/tool Run the linter');
      await waitIdle(driver);
      await sendPrompt(driver, '/write notes.md first line');
      await waitForChat(driver, 'Wrote 10 characters to notes.md.');
      await waitIdle(driver);
      await waitFor(driver, By.css('[data-testid=diff]'), 10000);
      // A user who stayed at the end of the chat sees the end of the reply.
      await waitInPage(driver, `() => { const el = document.querySelector('[data-testid=chat-list]');
          return el.scrollHeight - el.scrollTop - el.clientHeight < 60; }`,
      5000, 'the chat stopped following the reply');
      await shot(driver, 'agents-03-plan-tool-diff');
      assert.equal(fs.readFileSync(path.join(dirs.proj, 'notes.md'), 'utf8'), 'first line');
    } catch (e) {
      await shot(driver, 'agents-failed-create');
      throw e;
    } finally {
      await app.stop();
    }
  });
});
