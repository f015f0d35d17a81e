// Agents in the real window with the stand-in agent tool and the demo agent:
// creation with its progress steps, streamed replies, file access through the
// page's folder guard, permissions, modes, queueing and stopping, persistence
// across a restart, crashes and kills, an agent whose answer the page cannot
// read, and reordering the list.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { launch, repoRoot, sleep } from '../lib/app.js';
import {
  By, Key, agentEnv, agentHome, agentProcesses, agentRecord, agentRows, byText, chatText, composer, createAgent,
  creationStepsSeen, processAlive, queueDialogAnswers, savedState, selectAgent, sendPrompt, shot, stateFile, waitFor,
  waitForChat, waitChatAtEnd, waitIdle, waitInPage, writeSavedState,
} from '../lib/agents.js';

async function buttonsIn(driver, element) {
  return driver.executeScript('return Array.from(arguments[0].querySelectorAll("button")).map((b) => b.textContent.trim())', element);
}

async function modeButton(driver, name) {
  return waitFor(driver, By.xpath(`//*[@role='group'][@aria-label='modes']/button[normalize-space(.)=${JSON.stringify(name)}]`), 10000);
}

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
      await waitChatAtEnd(driver);
      await shot(driver, 'agents-03-plan-tool-diff');
      assert.equal(fs.readFileSync(path.join(dirs.proj, 'notes.md'), 'utf8'), 'first line');
    } catch (e) {
      await shot(driver, 'agents-failed-create');
      throw e;
    } finally {
      await app.stop();
    }
  });
  test('reads and writes files through the folder guard; a write outside is refused in the page\'s words', async () => {
    const { home, dirs, dialogAnswers } = agentHome('files', { folders: ['proj', 'shared'] });
    fs.writeFileSync(path.join(dirs.proj, 'data.txt'), 'alpha\nbeta\ngamma');
    const rootFile = `/nalvo-e2e-${process.pid}-${Date.now()}.txt`;
    const app = await launch({ home, env: agentEnv({ dialogAnswers }) });
    const { driver } = app;
    try {
      await waitFor(driver, byText('button', 'Start Agent'), 30000);
      await createAgent(driver, { dialogAnswers, folder: dirs.proj, button: 'Start Agent' });

      // Inside the folder: the read goes through the host without asking.
      await sendPrompt(driver, '/read data.txt');
      await waitForChat(driver, /data\.txt has 3 lines:\s*alpha\s+beta\s+gamma/);
      await waitIdle(driver);

      // Another folder: the write waits in the permission bar; allowing it
      // lets this one write through.
      const sharedFile = path.join(dirs.shared, 'out.txt');
      await sendPrompt(driver, `/write ${sharedFile} hello shared`);
      const bar = await waitFor(driver, By.css('[role=region][aria-label="Permission required:"]'), 15000);
      await shot(driver, 'agents-04-permission-bar');
      const toolTitle = await driver.executeScript(`return document.querySelector('[data-testid=permission-tool]').textContent`);
      assert.match(toolTitle, /out\.txt/);
      assert.deepEqual(await buttonsIn(driver, bar), ['Allow', 'Always allow', 'Reject']);
      assert.equal(fs.existsSync(sharedFile), false);
      await (await bar.findElement(By.xpath(".//button[normalize-space(.)='Allow']"))).click();
      await waitForChat(driver, `Wrote 12 characters to ${sharedFile}.`);
      await waitIdle(driver);
      assert.equal(fs.readFileSync(sharedFile, 'utf8'), 'hello shared');
      // Its look at the old content, before the approval, was refused and reported.
      await waitForChat(driver, `Blocked: the agent tried to read ${sharedFile} — outside the folders released to it.`);
      assert.equal((await driver.findElements(By.css('[role=region][aria-label="Permission required:"]'))).length, 0);

      // The approval was for that one tool call: the folder is closed again.
      await sendPrompt(driver, `/read ${sharedFile}`);
      const refusedRead = `Reading ${sharedFile} failed: acesso negado: ${sharedFile} está fora das pastas de trabalho liberadas do agente (${dirs.proj}). ` +
        'Peça ao usuário para adicionar a pasta ao workspace do agente (ou use session/request_permission).';
      await waitForChat(driver, refusedRead);
      await waitIdle(driver);

      // A file at the root: even an approval grants no folder there, so the
      // page refuses the write itself and nothing reaches the disk.
      await sendPrompt(driver, `/write ${rootFile} must not land`);
      const rootBar = await waitFor(driver, By.css('[role=region][aria-label="Permission required:"]'), 15000);
      await (await rootBar.findElement(By.xpath(".//button[normalize-space(.)='Allow']"))).click();
      await waitForChat(driver, `Writing ${rootFile} failed: acesso negado: ${rootFile} está fora das pastas de trabalho liberadas do agente (${dirs.proj}). ` +
        'Peça ao usuário para adicionar a pasta ao workspace do agente (ou use session/request_permission).');
      await waitForChat(driver, `Blocked: the agent tried to write ${rootFile}`);
      await waitIdle(driver);
      await shot(driver, 'agents-05-refused-outside');
      assert.equal(fs.existsSync(rootFile), false);
      assert.deepEqual(fs.readdirSync(dirs.shared), ['out.txt']);
    } catch (e) {
      await shot(driver, 'agents-failed-files');
      throw e;
    } finally {
      await app.stop();
      fs.rmSync(rootFile, { force: true });
    }
  });

  test('denies in the permission bar, switches modes, queues a prompt behind a running turn and stops a turn', async () => {
    const { home, dirs, dialogAnswers } = agentHome('turns', { folders: ['proj', 'elsewhere'] });
    const app = await launch({ home, env: agentEnv({ dialogAnswers }) });
    const { driver } = app;
    try {
      await waitFor(driver, byText('button', 'Start Agent'), 30000);
      await createAgent(driver, { dialogAnswers, folder: dirs.proj, button: 'Start Agent' });

      const denied = path.join(dirs.elsewhere, 'denied.txt');
      await sendPrompt(driver, `/write ${denied} no`);
      const bar = await waitFor(driver, By.css('[role=region][aria-label="Permission required:"]'), 15000);
      await (await bar.findElement(By.xpath(".//button[normalize-space(.)='Reject']"))).click();
      await waitForChat(driver, `Not writing ${denied}: permission was not given.`);
      await waitIdle(driver);
      assert.equal(fs.existsSync(denied), false);
      assert.equal((await driver.findElements(By.css('[role=region][aria-label="Permission required:"]'))).length, 0);

      // The demo agent's own mode "plan" is switched natively; "Auto" lives in the page.
      await modeButton(driver, 'Plan').then((b) => b.click());
      await waitInPage(driver, `() => document.querySelector('[role=group][aria-label=modes] button[aria-pressed=true]')?.textContent.trim() === 'Plan'`,
        10000, 'Plan never became the current mode');
      await waitFor(driver, byText('span', 'Plans the work before doing it'), 10000);
      await sendPrompt(driver, 'planned prompt');
      await waitForChat(driver, 'You said: planned prompt');
      await waitIdle(driver);
      await modeButton(driver, 'Auto').then((b) => b.click());
      await waitFor(driver, By.css('[role=group][aria-label=modes] [role=checkbox]'), 5000);
      await sendPrompt(driver, 'automatic prompt');
      await waitForChat(driver, 'You said: automatic prompt');
      await waitIdle(driver);
      // Each prompt is marked with the mode it was sent in.
      const modesOfPrompts = await driver.executeScript(`return Array.from(document.querySelectorAll('[data-testid=user-mode]')).map((e) => e.textContent.trim())`);
      assert.deepEqual(modesOfPrompts.slice(-2), ['Plan', 'Auto']);
      await shot(driver, 'agents-06-modes');

      // A prompt sent while a turn runs waits in the queue, then runs after it.
      await sendPrompt(driver, '/slow 80');
      await waitForChat(driver, 'chunk 2 ');
      await sendPrompt(driver, 'after the slow one');
      const queued = await waitFor(driver, By.css('[data-testid=queued]'), 10000);
      assert.match(await queued.getText(), /after the slow one/);
      await shot(driver, 'agents-07-queued');
      const chat = await waitForChat(driver, 'You said: after the slow one', 30000);
      assert.ok(chat.indexOf('chunk 80') > 0 && chat.indexOf('chunk 80') < chat.lastIndexOf('after the slow one'),
        'the queued prompt ran before the slow turn ended');
      await waitIdle(driver);
      assert.equal((await driver.findElements(By.css('[data-testid=queued]'))).length, 0);

      // Stopping a long turn: the demo agent honours the cancel and the turn ends at once.
      await sendPrompt(driver, '/slow 400');
      await waitForChat(driver, 'chunk 3 ');
      const stop = await waitFor(driver, By.css('[data-testid=agent-view] button[aria-label=Stop]'), 5000);
      const stoppedAt = Date.now();
      await stop.click();
      await waitIdle(driver, 10000);
      assert.ok(Date.now() - stoppedAt < 3500, 'the turn was not ended by the agent but by the grace timer');
      const after = await chatText(driver);
      assert.ok(!after.includes('chunk 400'), 'the turn ran to its end');
      assert.ok(!after.includes("didn't answer the cancel"), after.slice(-500));
      await sendPrompt(driver, 'still here?');
      await waitForChat(driver, 'You said: still here?');
      await shot(driver, 'agents-08-stopped');
    } catch (e) {
      await shot(driver, 'agents-failed-turns');
      throw e;
    } finally {
      await app.stop();
    }
  });
  test('a rename made just before the window closes is kept, and the agent comes back on a new process', async () => {
    const { home, dirs, dialogAnswers } = agentHome('persist');
    const first = await launch({ home, env: agentEnv({ dialogAnswers }) });
    let oldPid;
    try {
      const { driver } = first;
      await waitFor(driver, byText('button', 'Start Agent'), 30000);
      await createAgent(driver, { dialogAnswers, folder: dirs.proj, button: 'Start Agent' });
      await sendPrompt(driver, 'remember this');
      await waitForChat(driver, 'You said: remember this');
      await waitIdle(driver);
      [{ pid: oldPid }] = await agentProcesses(driver);
      assert.ok(processAlive(oldPid));

      // A double click on the name in the header opens the rename field.
      await driver.wait(async () => {
        try {
          if ((await driver.findElements(By.css('input[aria-label=Rename]'))).length) return true;
          const name = await driver.findElement(By.css('[data-testid=agent-view] header .truncate.text-sm'));
          await driver.actions({ async: true }).doubleClick(name).perform();
          return false;
        } catch {
          return false; // the header redrew under the pointer
        }
      }, 10000, 'the rename field never opened');
      // The field opens focused on the old name; typed text replaces it.
      const field = await waitFor(driver, By.css('input[aria-label=Rename]'), 5000);
      await driver.executeScript('arguments[0].select()', field);
      await field.sendKeys('Zé Renomeado', Key.ENTER);
      await waitInPage(driver, `() => document.querySelector('[data-testid=agent-row] .truncate.text-sm')?.textContent === 'Zé Renomeado'`,
        5000, 'the list never showed the new name');
      // Well inside the 400 ms the page waits to coalesce saves.
      await sleep(100);
    } finally {
      await first.stop();
    }
    const saved = savedState(home);
    assert.equal(saved?.agents?.[0]?.name, 'Zé Renomeado');
    assert.equal(saved.agents[0].acpId, '');
    // The agent ends when its input closes with the host: a moment after the window.
    const ending = Date.now() + 5000;
    while (processAlive(oldPid) && Date.now() < ending) await sleep(20);
    assert.equal(processAlive(oldPid), false, 'the old agent process outlived the window');

    const second = await launch({ home, env: agentEnv({ dialogAnswers }) });
    try {
      const { driver } = second;
      await waitInPage(driver, `() => { const r = document.querySelector('[data-testid=agent-row]');
          return !!r && r.querySelector('.truncate.text-sm').textContent === 'Zé Renomeado' && !r.querySelector('[data-testid=row-connecting]'); }`,
      30000, 'the renamed agent was not restored');
      await waitForChat(driver, 'You said: remember this');
      const [{ pid: newPid }] = await agentProcesses(driver);
      assert.notEqual(newPid, oldPid);
      assert.ok(processAlive(newPid));
      // The demo agent resumes sessions, so no "context lost" notice.
      assert.ok(!(await chatText(driver)).includes('Session restored from history'));
      await sendPrompt(driver, 'are you back?');
      await waitForChat(driver, 'You said: are you back?');
      await shot(driver, 'agents-09-restored');
    } finally {
      await second.stop();
    }
  });

  test('killing one agent leaves the other running; a crashing agent shows its last error lines', async () => {
    const { home, dirs, dialogAnswers } = agentHome('crash', { folders: ['alpha', 'beta'] });
    const app = await launch({ home, env: agentEnv({ dialogAnswers }) });
    const { driver } = app;
    try {
      await waitFor(driver, byText('button', 'Start Agent'), 30000);
      const a = await createAgent(driver, { dialogAnswers, folder: dirs.alpha, button: 'Start Agent' });
      const b = await createAgent(driver, { dialogAnswers, folder: dirs.beta });
      const procs = await agentProcesses(driver);
      assert.equal(procs.length, 2);

      // B runs a long turn while A is killed from the list.
      await selectAgent(driver, b);
      await sendPrompt(driver, '/slow 60');
      await waitForChat(driver, 'chunk 2 ');
      const rowA = await driver.findElement(By.css(`[data-testid=agent-row][data-agent-id="${a}"]`));
      // The row's controls leave the name the row's whole width until the row is hovered.
      const killA = await rowA.findElement(By.css('button[aria-label="Kill agent"]'));
      const room = await driver.executeScript(`const row = arguments[0];
        const name = row.querySelector('.truncate');
        return row.getBoundingClientRect().right - parseFloat(getComputedStyle(row).paddingRight)
          - name.getBoundingClientRect().right;`, rowA);
      assert.ok(room < 2, `${room} px of the row are kept from the name`);
      await driver.actions({ async: true }).move({ origin: rowA }).perform();
      await driver.wait(() => killA.isDisplayed(), 5000, 'the kill control did not show on hover');
      await killA.click();
      const confirm = await waitFor(driver, By.xpath("//*[@role='alertdialog' or @role='dialog']//button[normalize-space(.)='Kill agent']"), 5000);
      await confirm.click();
      await waitInPage(driver, `(a) => !document.querySelector('[data-testid=agent-row][data-agent-id="' + a + '"]')`, 5000, 'A stayed in the list', a);
      const left = await agentProcesses(driver);
      assert.equal(left.length, 1);
      const gone = procs.find((p) => !left.some((l) => l.pid === p.pid));
      await driver.wait(async () => !processAlive(gone.pid), 5000, 'the killed agent process lived on');
      // B was not disturbed: its turn runs to the end.
      await waitForChat(driver, 'chunk 60', 30000);
      await waitIdle(driver);
      assert.ok(!(await chatText(driver)).includes('exited unexpectedly'));

      // Now B crashes: its end is shown with the lines it last wrote on standard error.
      await sendPrompt(driver, '/crash');
      const chat = await waitForChat(driver, 'The agent process exited unexpectedly.', 15000);
      assert.match(chat, /exited unexpectedly\.[\s\S]*mock-acp-agent: ready[\s\S]*mock-acp-agent: crashing on request/);
      const box = await driver.findElement(By.css('[data-testid=agent-view] textarea'));
      await driver.wait(async () => !(await box.isEnabled()), 5000, 'the composer of an ended agent still takes input');
      assert.equal(await box.getAttribute('placeholder'), 'Agent exited — start a new one');
      const [row] = await agentRows(driver);
      assert.match(row.status, /bg-destructive/);
      await shot(driver, 'agents-10-crashed');
    } catch (e) {
      await shot(driver, 'agents-failed-crash');
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('an agent killed from outside is reported with its signal, and without advice for another system', async () => {
    const { home, dirs } = agentHome('killed', { folders: ['proj'] });
    writeSavedState(home, [agentRecord({ workspace: dirs.proj, workspaces: [dirs.proj] })]);
    // The demo agent with its standard error thrown away: an end with nothing
    // on stderr is the one that was taken for a blocked binary.
    const state = JSON.parse(fs.readFileSync(stateFile(home), 'utf8'));
    state.state.acpCommand = `sh -c 'exec node ${path.join(repoRoot, 'scripts/mock-acp-agent.mjs')} 2>/dev/null'`;
    fs.writeFileSync(stateFile(home), JSON.stringify(state));
    const app = await launch({ home, env: agentEnv() });
    const { driver } = app;
    try {
      await composer(driver);
      const [agent] = await agentProcesses(driver);
      assert.ok(agent && processAlive(agent.pid), 'the agent runs');
      process.kill(agent.pid, 'SIGKILL');
      const chat = await waitForChat(driver, 'The agent process exited unexpectedly.', 15000);
      assert.match(chat, /exited unexpectedly\. It was ended by the signal SIGKILL \(9\)\.\s*It wrote nothing to stderr\./);
      assert.doesNotMatch(chat, /macOS|System Settings|quarantine|blocked the bundled binary/);
      await shot(driver, 'agents-11-killed-by-signal');
    } catch (e) {
      await shot(driver, 'agents-failed-killed');
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('an agent whose session/new answer is malformed fails to start with the member named, and no process is left', async () => {
    const { home, dirs, dialogAnswers } = agentHome('malformed');
    const pidFile = path.join(home, 'agent.pid');
    const app = await launch({
      home, env: { ...agentEnv({ dialogAnswers }), NALVO_MOCK_MALFORMED: 'session/new', NALVO_MOCK_PID_FILE: pidFile },
    });
    const { driver } = app;
    try {
      await waitFor(driver, byText('button', 'Start Agent'), 30000);
      queueDialogAnswers(dialogAnswers, dirs.proj);
      await (await waitFor(driver, byText('button', 'Start Agent'))).click();
      await (await waitFor(driver, byText('button', 'Create agent'), 15000)).click();

      const shown = await waitInPage(driver, `() => {
          const dialog = document.querySelector('[data-testid=creation-dialog]');
          const failed = dialog?.querySelector('[data-testid=creation-step][data-mark=failed]');
          return failed ? { step: failed.getAttribute('data-step'), text: dialog.querySelector('pre')?.textContent ?? '' } : null;
        }`, 20000, 'the creation never showed a failed step');
      assert.equal(shown.step, 'session');
      assert.equal(shown.text.split('\n')[0], 'session/new answer: modes.availableModes must be a list');
      await shot(driver, 'agents-12-malformed-answer');

      const pid = Number(fs.readFileSync(pidFile, 'utf8'));
      assert.ok(pid > 0, `no pid in ${pidFile}`);
      const ending = Date.now() + 5000;
      while (processAlive(pid) && Date.now() < ending) await sleep(20);
      assert.equal(processAlive(pid), false, 'the agent process was left running');
      assert.deepEqual(await agentProcesses(driver), []);
      assert.deepEqual(await agentRows(driver), []);
    } catch (e) {
      await shot(driver, 'agents-failed-malformed');
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('an agent is created and streams its reply on a machine too busy to paint each frame in time', async () => {
    // Every paint of the window takes 40 ms, longer than a frame at 60 Hz, as on
    // an overloaded machine or a large screen without a GPU; the page animates
    // all the while (the creation spinner, the working indicator).
    const { home, dirs, dialogAnswers } = agentHome('busy');
    const app = await launch({ home, env: { ...agentEnv({ dialogAnswers }), NALVO_TEST_FRAME_COST_MS: '40' } });
    const { driver } = app;
    try {
      await waitFor(driver, byText('button', 'Start Agent'), 30000);
      await createAgent(driver, { dialogAnswers, folder: dirs.proj, button: 'Start Agent' });
      await sendPrompt(driver, '/slow 20');
      await waitForChat(driver, 'chunk 20', 30000);
      await waitIdle(driver, 30000);
    } catch (e) {
      await shot(driver, 'agents-failed-busy');
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('reorders agents by a drop on another row, and keeps the order', async () => {
    // WebKitWebDriver starts a native drag (dragstart fires) but never delivers
    // dragover or drop to the page, so the drop is dispatched as DOM drag events
    // carrying a real DataTransfer: the rows' own handlers and the store do the rest.
    const { home, dirs, dialogAnswers } = agentHome('reorder', { folders: ['one', 'two', 'three'] });
    const app = await launch({ home, env: agentEnv({ dialogAnswers }) });
    const { driver } = app;
    try {
      await waitFor(driver, byText('button', 'Start Agent'), 30000);
      const ids = [];
      ids.push(await createAgent(driver, { dialogAnswers, folder: dirs.one, button: 'Start Agent' }));
      ids.push(await createAgent(driver, { dialogAnswers, folder: dirs.two }));
      ids.push(await createAgent(driver, { dialogAnswers, folder: dirs.three }));
      assert.deepEqual((await agentRows(driver)).map((r) => r.id), ids);
      await waitFor(driver, byText('p', 'Drag to reorder / group'), 5000);

      const drag = (script, from, to) => driver.executeScript(`
        const [from, to] = arguments;
        const row = (id) => document.querySelector('[data-testid=agent-row][data-agent-id="' + id + '"]');
        const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: window.__drag }));
        ${script}`, from, to);
      const dropOnto = async (from, to) => {
        const accepted = await drag(`window.__drag = new DataTransfer();
          fire(row(from), 'dragstart');
          return !fire(row(to), 'dragover');`, from, to);
        assert.equal(accepted, true, 'the row did not accept the drag');
        await waitInPage(driver, `(to) => document.querySelector('[data-testid=agent-row][data-agent-id="' + to + '"]').getAttribute('data-drop-target') === 'true'`,
          5000, 'the target row was not highlighted', to);
        await drag(`fire(row(to), 'drop'); fire(row(from), 'dragend');`, from, to);
      };

      // Downwards: the first lands after the third.
      await dropOnto(ids[0], ids[2]);
      await waitInPage(driver, `(want) => JSON.stringify(Array.from(document.querySelectorAll('[data-testid=agent-row]')).map((r) => r.getAttribute('data-agent-id'))) === want`,
        5000, 'the order did not change', JSON.stringify([ids[1], ids[2], ids[0]]));
      // Upwards: the last lands before the first.
      await dropOnto(ids[0], ids[1]);
      const order = [ids[0], ids[1], ids[2]];
      await waitInPage(driver, `(want) => JSON.stringify(Array.from(document.querySelectorAll('[data-testid=agent-row]')).map((r) => r.getAttribute('data-agent-id'))) === want`,
        5000, 'the order did not change back', JSON.stringify(order));
      assert.equal(await driver.executeScript(`return document.querySelectorAll('[data-testid=agent-row][data-drop-target=true]').length`), 0);
      await shot(driver, 'agents-11-reordered');
      await driver.wait(async () => JSON.stringify(savedState(home)?.agents?.map((x) => x.id)) === JSON.stringify(order), 5000,
        'the new order never reached the state file');
    } finally {
      await app.stop();
    }
  });
});
