// However an agent's turn ends, what it left unfinished stops moving: a plan
// entry still "in_progress" and tool calls whose last status was "in_progress",
// "cancelled" (named as stopped) or one the page does not know ("running",
// named by its own word, not drawn as waiting). The window paints without
// compositor layers, so anything that kept moving would keep repainting it for
// as long as it is open. And the call left running ends as the turn did: done
// at the turn's own end, stopped by Stop (never shown, counted or saved as
// done), failed when the agent or the page that ran it is gone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { appPid, launch, sleep, webProcessesOf } from '../lib/app.js';
import {
  agentEnv, agentProcesses, agentRecord, homeWithSavedAgent, savedState, sendPrompt, shot, waitThroughReload,
} from '../lib/agents.js';

const TEST_MS = 150000;
const env = agentEnv({ delayMs: 5 });
const AGENT = agentRecord({}).id;
const ENTRY = 'Change the code';
/** The calls the agent leaves, by the status it last gave them. */
const LEFT = ['in_progress', 'cancelled', 'running'];
/** The agent's statuses that no turn's end changes, and what names them. */
const KEPT = { cancelled: 'stopped', running: 'running' };
const STOPPED_NOTICE = 'Stopped by the user.';

const agentBack = `() => {
  const row = document.querySelector('[data-testid=agent-row]');
  return !!window.__NALVO_IPC__ && !!row && !row.querySelector('[data-testid=row-connecting]')
    && !!document.querySelector('[data-testid=agent-view] textarea');
}`;

// The page is back (when it was reloaded) and shows no turn going on.
const turnOver = `() => (${agentBack})() && !document.querySelector('button[aria-label=Stop], [data-testid=thinking]')`;

// The rows of the plan entry in progress: in the plan bar (the header with a progress bar above the chat, and
// its list) and in the objectives panel.
const entryRows = `() => {
  const header = [...document.querySelectorAll('[data-testid=agent-view] button[aria-expanded]')]
    .find((b) => b.querySelector('[role=progressbar]'));
  const bar = header ? [...header.parentElement.querySelectorAll('button')] : [];
  return [...bar, ...document.querySelectorAll('aside[aria-label=Objectives] button')]
    .filter((b) => b !== header && b.textContent.includes(${JSON.stringify(ENTRY)}));
}`;

// Opens the plan bar and the objectives panel (closed after every start), once the plan is shown.
const planOpen = `() => {
  const header = [...document.querySelectorAll('[data-testid=agent-view] button[aria-expanded]')]
    .find((b) => b.querySelector('[role=progressbar]'));
  const panelButton = document.querySelector('[data-testid=agent-view] button[aria-label=Objectives]');
  if (!header || !panelButton) return false;
  if (header.getAttribute('aria-expanded') !== 'true') header.click();
  if (panelButton.getAttribute('aria-pressed') !== 'true') panelButton.click();
  return (${entryRows})().length === 2;
}`;

/**
 * What moves and what is shown: for the plan entry in progress (plan bar and
 * objectives panel) and each tool call of the chat by status, whether an
 * endless animation runs in it and its text and labels; and every endless
 * animation running in the document, described.
 */
const motion = `() => {
  const endless = document.getAnimations().filter((a) => a.playState === 'running' && a.effect
    && a.effect.getTiming().iterations === Infinity);
  const moves = (el) => endless.some((a) => el.contains(a.effect.target));
  const describe = (a) => {
    const t = a.effect.target;
    const where = t.closest('[data-chat-item], [data-testid], aside, button');
    return (a.animationName || 'animation') + ' in ' + (where ? where.outerHTML.slice(0, 160) : t.tagName);
  };
  const shown = (el) => ({ moves: moves(el), text: el.textContent,
    labels: [...el.querySelectorAll('[aria-label]')].map((x) => x.getAttribute('aria-label')) });
  const entries = (${entryRows})().map(shown);
  // Keyed by the status the agent left each call in, which its title names.
  const cards = {};
  for (const card of document.querySelectorAll('[data-testid=chat-list] [data-item-kind=tool_call]')) {
    const left = ${JSON.stringify(LEFT)}.find((s) => card.textContent.includes('Step left ' + s));
    if (left) cards[left] = { ...shown(card), status: card.getAttribute('data-status') };
  }
  const count = document.querySelector('aside[aria-label=Objectives] [data-testid=activity-count]');
  return { entries, cards, activity: count && count.textContent, running: endless.map(describe),
    stoppedNotices: [...document.querySelectorAll('[data-testid=chat-list] [data-chat-item]')]
      .filter((row) => row.textContent === ${JSON.stringify(STOPPED_NOTICE)}).length };
}`;

/** The agent's unfinished work is on screen; answers what moves. */
async function unfinishedShown(ctx) {
  const driver = () => ctx.app.driver;
  await waitThroughReload(driver, planOpen, Date.now() + 20000, 'the plan never came to the plan bar and the objectives panel');
  return waitThroughReload(driver, `(left) => { const m = (${motion})(); return left.every((s) => m.cards[s]) && m; }`,
    Date.now() + 20000, 'the unfinished tool calls never showed', LEFT);
}

/** The saved statuses of the calls the agent left, by the status it left them in. */
function savedCalls(home) {
  const calls = {};
  for (const item of savedState(home)?.messages?.[AGENT] ?? []) {
    const left = /^Step left (\w+)$/.exec(item.title ?? '');
    if (left) calls[left[1]] = item.status;
  }
  return calls;
}

/** Waits until the saved state holds the calls with the statuses `want` gives them, and the plan entry in progress. */
async function waitSaved(ctx, want = (left) => left) {
  const wanted = Object.fromEntries(LEFT.map((s) => [s, want(s)]));
  const saved = () => JSON.stringify(savedCalls(ctx.home)) === JSON.stringify(wanted)
    && savedState(ctx.home).plans?.[AGENT]?.some((e) => e.status === 'in_progress');
  const deadline = Date.now() + 15000;
  while (!saved() && Date.now() < deadline) await sleep(50);
  assert.ok(saved(), `the unfinished work was never saved as ${JSON.stringify(wanted)}: ${JSON.stringify(savedCalls(ctx.home))}`);
}

/**
 * Ways to end a turn: whether the turn is held open until then, how it is
 * ended, and the status the call left in progress ends with.
 */
const WAYS = [
  ['its end', false, async () => {}, 'completed'],
  ['Stop', true, async (ctx) => {
    await ctx.app.driver.executeScript("document.querySelector('button[aria-label=Stop]').click()");
  }, 'cancelled'],
  ['the agent killed', true, async (ctx) => {
    const agents = await agentProcesses(ctx.app.driver);
    assert.equal(agents.length, 1, JSON.stringify(agents));
    process.kill(agents[0].pid, 'SIGKILL');
  }, 'failed'],
  ['a restart of the application', true, async (ctx) => {
    await waitSaved(ctx);
    await ctx.app.stop();
    ctx.app = await launch({ home: ctx.home, env });
  }, 'failed'],
  ['the web process killed', true, async (ctx) => {
    await waitSaved(ctx);
    const pid = await appPid(ctx.app.driver);
    const [web] = webProcessesOf(pid);
    assert.ok(web, 'no web process found under the application');
    process.kill(web, 'SIGKILL');
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline && webProcessesOf(pid).filter((p) => p !== web).length !== 1) await sleep(50);
    await ctx.app.reattach();
  }, 'failed'],
];

describe('nothing of an ended turn moves', () => {
  for (const [way, hold, end, ends] of WAYS) {
    test(`after ${way}`, { timeout: TEST_MS }, async () => {
      const ctx = { home: homeWithSavedAgent('turn-end') };
      ctx.app = await launch({ home: ctx.home, env });
      const slug = way.replace(/\W+/g, '-');
      try {
        await waitThroughReload(() => ctx.app.driver, agentBack, Date.now() + 30000, 'the saved agent never came back at the start');
        await sendPrompt(ctx.app.driver, hold ? '/unfinished hold' : '/unfinished');
        const during = await unfinishedShown(ctx);
        if (hold) {
          // While the turn runs the entry and the call in progress move; unknown statuses never do.
          assert.deepEqual(during.entries.map((e) => e.moves), [true, true], JSON.stringify(during));
          assert.equal(during.cards.in_progress?.moves, true, JSON.stringify(during));
          for (const status of Object.keys(KEPT)) assert.equal(during.cards[status].moves, false, status);
          await shot(ctx.app.driver, `turn-end-${slug}-during`);
        }

        await end(ctx);
        await waitThroughReload(() => ctx.app.driver, turnOver, Date.now() + 30000, 'the turn was never shown as ended');
        await unfinishedShown(ctx);
        // What stops moving does so at the turn's end's next render; give it a moment, then look.
        await waitThroughReload(() => ctx.app.driver, `() => (${motion})().running.length === 0`, Date.now() + 5000, 'still moving').catch(() => undefined);
        const after = await ctx.app.driver.executeScript(`return (${motion})()`);
        await shot(ctx.app.driver, `turn-end-${slug}-after`);
        assert.deepEqual(after.running, [], 'endless animations still run after the turn ended');
        // The entry is still the agent's "in progress", drawn still.
        assert.equal(after.entries.length, 2);
        for (const entry of after.entries) assert.deepEqual(entry.labels, ['in_progress'], JSON.stringify(entry));
        // The agent's other statuses stay, named, not drawn as waiting.
        for (const [status, name] of Object.entries(KEPT)) {
          const card = after.cards[status];
          assert.equal(card.status, status);
          assert.ok(card.text.includes(name), `${status}: ${card.text}`);
          assert.ok(!card.labels.includes('pending'), `${status} drawn as pending`);
        }
        // The call left running ends as the turn did; only at the turn's own end is it done.
        const left = after.cards.in_progress;
        assert.equal(left.status, ends, JSON.stringify(left));
        assert.equal(left.labels.includes('completed'), ends === 'completed', JSON.stringify(left));
        if (ends === 'cancelled') assert.ok(left.text.includes('stopped'), left.text);
        assert.equal(after.activity, `${ends === 'completed' ? 1 : 0}/${LEFT.length}`, 'the activity count');
        assert.equal(after.stoppedNotices, way === 'Stop' ? 1 : 0, 'the notice of a turn the user stopped');
        await waitSaved(ctx, (status) => (status === 'in_progress' ? ends : status));
      } finally {
        await ctx.app.stop();
      }
    });
  }
});
