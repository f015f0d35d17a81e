// The page's web process can die under the application (memory pressure, a
// crash in WebKit; here SIGKILL). The window then loads the page again, as at
// a start: the old page's sessions end, and the new page brings the saved
// agents back with their chats, the turn they were in over. After a few deaths in a row it stops trying
// and the window still closes. WebKit ends the automation session with the
// web process, so the tests attach a new one to the running application.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { appPid, countIn, launch, sleep, webProcessesOf } from '../lib/app.js';
import {
  agentEnv, agentProcesses, chatRows, composer, homeWithSavedAgent, processAlive, savedState, sendPrompt, shot, waitForChat, waitIdle, waitThroughReload,
} from '../lib/agents.js';

// What the user is promised: the page working again, with the agents, this soon after the death.
const BACK_WITHIN_MS = 15000;
const TEST_MS = 120000;

/** The one web process of application `pid`, once there is exactly one that is not `old`. */
async function newWebProcess(pid, old, deadline) {
  while (Date.now() < deadline) {
    const now = webProcessesOf(pid).filter((p) => p !== old);
    if (now.length === 1) return now[0];
    await sleep(50);
  }
  return null;
}

// The agent's row is drawn and connected, and the bridge answers.
const agentBack = `() => {
  const row = document.querySelector('[data-testid=agent-row]');
  return !!window.__NALVO_IPC__ && !!row && !row.querySelector('[data-testid=row-connecting]');
}`;

describe('the page survives its web process', () => {
  test('killed, the web process comes back with the page, the agent and its chat, and the old sessions end', { timeout: TEST_MS }, async () => {
    const home = homeWithSavedAgent('webprocess');
    const app = await launch({ home, env: agentEnv({ delayMs: 5 }) });
    let { driver } = app;
    try {
      await waitThroughReload(driver, agentBack, Date.now() + 30000, 'the saved agent never came back at the start');
      await sendPrompt(driver, 'before the crash');
      await waitForChat(driver, 'You said: before the crash');
      await waitIdle(driver);
      // The page saves its state on its own schedule: wait for the save that holds the reply.
      const saved = Date.now() + 10000;
      while (!JSON.stringify(savedState(home)?.messages ?? {}).includes('You said: before the crash') && Date.now() < saved) {
        await sleep(50);
      }
      const pid = await appPid(driver);
      const [{ pid: oldAgent }] = await agentProcesses(driver);
      const [web] = webProcessesOf(pid);
      assert.ok(web, 'no web process found under the application');

      // The dead page leaves work behind: a call still running whose answer
      // has no page to go to, and a flood of events queued for it.
      await driver.executeScript(`window.__NALVO_IPC__.invoke('nalvo_test', { op: 'emit', count: 200000, padding: 100 }); return 1;`);
      process.kill(web, 'SIGKILL');
      const killed = Date.now();
      const deadline = killed + BACK_WITHIN_MS;

      const next = await newWebProcess(pid, web, deadline);
      assert.ok(next, 'no new web process started');
      const webBackMs = Date.now() - killed;
      driver = await app.reattach();
      await waitThroughReload(driver, agentBack, deadline, 'the page did not come back with the agent');
      await waitForChat(driver, 'You said: before the crash', Math.max(1, deadline - Date.now()));
      const chatBackMs = Date.now() - killed;
      // It answers, on a new process: the old page's agent was stopped.
      await sendPrompt(driver, 'after the crash');
      await waitForChat(driver, 'You said: after the crash', Math.max(1, deadline - Date.now()));
      const answeredMs = Date.now() - killed;
      const agents = await agentProcesses(driver);
      assert.equal(agents.length, 1, JSON.stringify(agents));
      assert.notEqual(agents[0].pid, oldAgent);
      assert.ok(!processAlive(oldAgent), 'the dead page\'s agent still runs');
      console.log(`[figure] web process killed: new web process after ${webBackMs} ms, page with the agent and its chat `
        + `after ${chatBackMs} ms, the agent answered a new prompt after ${answeredMs} ms`);
      await shot(driver, 'webprocess-01-back');
    } catch (e) {
      await shot(driver, 'failed-webprocess').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('killed during a tool call, the page comes back with that call ended and no turn going on', { timeout: TEST_MS }, async () => {
    const home = homeWithSavedAgent('webprocess-tool');
    const app = await launch({ home, env: agentEnv({ delayMs: 5 }) });
    let { driver } = app;
    try {
      await waitThroughReload(driver, agentBack, Date.now() + 30000, 'the saved agent never came back at the start');
      await sendPrompt(driver, '/hold npm test');
      const running = `() => {
        const card = document.querySelector('[data-testid=chat-list] [data-item-kind=tool_call][data-status=in_progress]');
        return !!card && !!document.querySelector('button[aria-label=Stop]') && card.closest('[data-chat-item]').getAttribute('data-chat-item');
      }`;
      const item = await waitThroughReload(driver, running, Date.now() + 20000, 'the held tool call never ran');
      // The page saves on its own schedule: wait for the save that holds the running call.
      const saved = Date.now() + 10000;
      const savedStatus = () => Object.values(savedState(home)?.messages ?? {}).flat().find((i) => i.id === item)?.status;
      while (savedStatus() !== 'in_progress' && Date.now() < saved) await sleep(50);
      assert.equal(savedStatus(), 'in_progress', 'the running call was never saved');
      const pid = await appPid(driver);
      const [web] = webProcessesOf(pid);
      assert.ok(web, 'no web process found under the application');

      process.kill(web, 'SIGKILL');
      const deadline = Date.now() + BACK_WITHIN_MS;
      assert.ok(await newWebProcess(pid, web, deadline), 'no new web process started');
      driver = await app.reattach();
      await waitThroughReload(driver, agentBack, deadline, 'the page did not come back with the agent');
      await waitThroughReload(driver, `(id) => !!document.querySelector('[data-chat-item="' + id + '"] [data-item-kind=tool_call]')`,
        deadline, 'the call\'s card did not come back', item);
      await shot(driver, 'webprocess-03-tool-ended');
      const card = (await chatRows(driver)).find((row) => row.item === item);
      assert.deepEqual(card, { item, status: 'failed', going: false });
      assert.equal(await countIn(driver, 'button[aria-label=Stop], [data-testid=thinking]'), 0, 'a turn is shown as going on');
      await composer(driver);
    } catch (e) {
      await shot(driver, 'failed-webprocess-tool').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('after the page dies again and again it is not loaded once more, and the window still closes', { timeout: TEST_MS }, async () => {
    const home = homeWithSavedAgent('webprocess-again');
    const app = await launch({ home, env: agentEnv({ delayMs: 5 }) });
    let { driver } = app;
    try {
      await waitThroughReload(driver, agentBack, Date.now() + 30000, 'the saved agent never came back at the start');
      const pid = await appPid(driver);
      let [web] = webProcessesOf(pid);
      // Three deaths within a minute are each answered by a new page.
      for (let death = 1; death <= 3; death++) {
        process.kill(web, 'SIGKILL');
        const deadline = Date.now() + BACK_WITHIN_MS;
        web = await newWebProcess(pid, web, deadline);
        assert.ok(web, `no new web process after death ${death}`);
        driver = await app.reattach();
        await waitThroughReload(driver, agentBack, deadline, `the page did not come back after death ${death}`);
      }
      const [{ pid: agent }] = await agentProcesses(driver);
      process.kill(web, 'SIGKILL');
      await sleep(3000);
      assert.deepEqual(webProcessesOf(pid), [], 'a fourth death within the minute was answered by a new page');
      assert.ok(!processAlive(agent), 'the agent of the last page still runs without a page');
      const windows = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' });
      assert.ok(windows.stdout.trim(), 'the window went away on its own');

      if (process.env.NALVO_E2E_SHOTS) {
        fs.mkdirSync(process.env.NALVO_E2E_SHOTS, { recursive: true });
        spawnSync('import', ['-window', 'root', path.join(process.env.NALVO_E2E_SHOTS, 'webprocess-02-not-again.png')]);
      }

      // Asked to end, it closes as its window's close button does; with no page to flush.
      const asked = Date.now();
      process.kill(pid, 'SIGTERM');
      while (processAlive(pid) && Date.now() - asked < 10000) await sleep(50);
      assert.ok(!processAlive(pid), 'the window did not close');
      console.log(`[figure] the window without a page closed ${Date.now() - asked} ms after it was asked to`);
    } finally {
      await app.stop();
    }
  });
});
