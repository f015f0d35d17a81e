// The window at its smallest sizes: the chat column keeps a readable width
// beside every side panel (the editor gives way first, down to its own
// minimum), its header keeps the agent's name, its composer's toolbar keeps
// its buttons apart, and a task's title keeps whole words on a line. Widened
// again, the editor gets back the width the user chose.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { appPid, freshHome, launch, repoRoot, sleep } from '../lib/app.js';
import { By, agentEnv, agentRecord, composer, shot, signIn, stateFile, until, waitFor, waitInPage } from '../lib/agents.js';
import { seedChat } from '../lib/chatSeed.js';

// The chat column's minimum: what its header, toolbar and cards were measured to need.
const CHAT_MIN = 400;
const EDITOR_MIN = 320;
const EDITOR_CHOSEN = 560;
const LONG_TASK = 'Refactor the authentication middleware so that expired tokens are refreshed before each retried request';

function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
}

/** A saved state with one agent (a long name, a plan with a long task, a chat with tool cards). */
function seededHome() {
  const home = signIn(freshHome('layout'));
  const folder = path.join(home, 'payments-service');
  fs.mkdirSync(folder);
  const agent = agentRecord({ workspace: folder, workspaces: [folder], name: 'Marina Albuquerque' });
  const state = {
    locale: 'en', workspace: folder, workspaces: [folder],
    acpCommand: `node ${path.join(repoRoot, 'scripts/mock-acp-agent.mjs')}`,
    activeAgentId: agent.id, agents: [agent], messages: { [agent.id]: seedChat(12, folder) },
    plans: { [agent.id]: [
      { content: LONG_TASK, status: 'in_progress', priority: 'high' },
      { content: 'Write tests', status: 'pending', priority: 'low' },
    ] },
    planAnchors: {}, usage: { [agent.id]: { used: 51234, size: 200000 } }, busEvents: [], rooms: [], activeRoomId: null,
    toolTitlesTech: false, editorWidth: EDITOR_CHOSEN, agentListCollapsed: false,
  };
  fs.mkdirSync(path.dirname(stateFile(home)), { recursive: true });
  fs.writeFileSync(stateFile(home), JSON.stringify({ state, version: 7 }));
  return home;
}

// What the layout gives each part, measured in the page.
const MEASURE = `() => {
  const box = (e) => { const r = e.getBoundingClientRect(); return { l: r.left, r: r.right, t: r.top, b: r.bottom, w: r.width }; };
  const q = (s) => document.querySelector(s);
  const chat = q('[data-testid=chat-column]');
  const name = q('[data-testid=agent-name]');
  const toolbar = q('[data-testid=composer-toolbar]');
  const editor = q('[data-testid=editor-side]');
  const buttons = Array.from(toolbar.querySelectorAll('button')).map((b) => ({
    label: b.getAttribute('aria-label') || b.textContent.trim(), ...box(b) }));
  const overlaps = [];
  for (let i = 0; i < buttons.length; i++) {
    for (let j = i + 1; j < buttons.length; j++) {
      const a = buttons[i], c = buttons[j];
      if (Math.min(a.r, c.r) - Math.max(a.l, c.l) > 0.5 && Math.min(a.b, c.b) - Math.max(a.t, c.t) > 0.5) {
        overlaps.push(a.label + ' / ' + c.label);
      }
    }
  }
  const bar = box(toolbar);
  const outside = buttons.filter((b) => b.l < bar.l - 0.5 || b.r > bar.r + 0.5).map((b) => b.label);
  // Characters a line of each task's title holds.
  const tasks = Array.from(document.querySelectorAll('[data-testid=plan-entry]')).map((span) => {
    const range = document.createRange();
    range.selectNodeContents(span);
    const lines = new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    return { text: span.textContent, lines, perLine: span.textContent.length / Math.max(lines, 1) };
  });
  return {
    viewport: innerWidth,
    chat: chat ? box(chat).w : 0,
    name: name ? { shown: box(name).w, whole: name.scrollWidth } : null,
    overlaps, outside, tasks,
    editor: editor && getComputedStyle(editor).display !== 'none' ? box(editor).w : 0,
    objectives: !!q('aside[aria-label=Objectives]'),
  };
}`;

async function measure(driver) {
  return driver.executeScript(`return (${MEASURE})()`);
}

async function setSize(driver, wid, width, height) {
  xdotool('windowsize', wid, String(width), String(height));
  await waitInPage(driver, '(w) => innerWidth === w', 5000, `the window did not become ${width} wide`, width);
  // Two frames: the row's new width reaches the editor's.
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
}

async function setListOpen(driver, open) {
  const collapse = await driver.findElements(By.css('[data-testid=collapse-list]'));
  if (open && collapse.length === 0) await (await driver.findElement(By.css('button[aria-label="Expand agent list"]'))).click();
  if (!open && collapse.length > 0) await collapse[0].click();
  await waitInPage(driver, '(open) => !!document.querySelector("[data-testid=agent-list]") === open', 5000, 'the agent list did not follow', open);
}

async function setObjectivesOpen(driver, open) {
  const button = await driver.findElement(By.css('[data-testid=agent-view] button[aria-label=Objectives]'));
  if ((await button.getAttribute('aria-pressed')) !== String(open)) await button.click();
  await waitInPage(driver, '(open) => !!document.querySelector("aside[aria-label=Objectives]") === open', 5000, 'the objectives panel did not follow', open);
}

describe('a narrow window', () => {
  test('keeps the chat readable beside every side panel, and gives the editor back its width when wide again', async () => {
    const home = seededHome();
    const app = await launch({ home, env: agentEnv() });
    const { driver } = app;
    try {
      await composer(driver);
      const wid = xdotool('search', '--sync', '--onlyvisible', '--pid', String(await appPid(driver)), '--name', '^Nalvo Workspace$')
        .split('\n')[0];
      // The widest toolbar: in Auto the sovereign switch joins the mode pills.
      await (await waitFor(driver, By.xpath("//*[@role='group'][@aria-label='modes']/button[normalize-space(.)='Auto']"), 10000)).click();
      await waitFor(driver, By.css('[role=group][aria-label=modes] [role=checkbox]'), 5000);
      await (await driver.wait(until.elementLocated(By.css('[data-testid=editor-panel] button[title="Expand editor"]')), 15000)).click();
      await (await waitFor(driver, By.xpath("//button[@aria-expanded][.//span[normalize-space(.)='Plan']]"), 10000)).click();
      await waitFor(driver, By.css('[data-testid=plan-entry]'), 5000);

      const seen = [];
      for (const listOpen of [true, false]) {
        await setListOpen(driver, listOpen);
        for (const [width, height] of [[1024, 700], [1000, 600]]) {
          await setSize(driver, wid, width, height);
          for (const objectives of [false, true]) {
            await setObjectivesOpen(driver, objectives);
            await sleep(100);
            const m = await measure(driver);
            const what = `${width}×${height}, list ${listOpen ? 'open' : 'collapsed'}, objectives ${objectives ? 'open' : 'closed'}`;
            seen.push(`${what}: chat ${Math.round(m.chat)}, editor ${Math.round(m.editor)}`);
            await shot(driver, `layout-${width}x${height}-list-${listOpen ? 'open' : 'collapsed'}-objectives-${objectives ? 'open' : 'closed'}`);
            assert.ok(m.chat >= CHAT_MIN, `${what}: the chat column is ${m.chat} px`);
            assert.ok(m.editor === 0 || m.editor >= EDITOR_MIN, `${what}: the editor is ${m.editor} px`);
            assert.ok(m.name && m.name.shown >= Math.min(m.name.whole, 90), `${what}: the name shows ${JSON.stringify(m.name)}`);
            assert.deepEqual(m.overlaps, [], `${what}: toolbar buttons overlap`);
            assert.deepEqual(m.outside, [], `${what}: toolbar buttons stick out of the toolbar`);
            for (const task of m.tasks) {
              assert.ok(task.lines <= Math.ceil(task.text.length / 15),
                `${what}: "${task.text}" takes ${task.lines} lines (${task.perLine} characters a line)`);
            }
            // At 1024 px with nothing but the list beside it, the editor gives way but stays.
            if (width === 1024 && !objectives) assert.ok(m.editor >= EDITOR_MIN, `${what}: the editor is hidden`);
          }
        }
      }
      console.log(seen.join('\n'));

      // Wide again: the editor is drawn at the width the user chose, which was kept.
      await setObjectivesOpen(driver, false);
      await setSize(driver, wid, 1400, 900);
      await waitInPage(driver, `(w) => Math.round(document.querySelector('[data-testid=editor-side]').getBoundingClientRect().width) === w`,
        5000, 'the editor did not get its chosen width back', EDITOR_CHOSEN);
    } catch (e) {
      await shot(driver, 'layout-failed');
      throw e;
    } finally {
      await app.stop();
    }
  });
});
