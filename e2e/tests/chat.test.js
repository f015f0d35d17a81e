// The agent chat in the real window, with the demo agent restored from a
// saved state: a streamed reply, a file write shown as a folded diff, the
// permission bar, mode switching, queueing while a turn runs, and stopping.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { countIn, freshHome, launch, saveShot, sleep } from '../lib/app.js';
import {
  By, Key, agentEnv, agentRecord, byText, chatRows, composer, savedState, signIn, until, waitForChat, waitIdle, waitInPage,
  writeSavedState,
} from '../lib/agents.js';
import { seedChat } from '../lib/chatSeed.js';

const env = agentEnv({ delayMs: 20 });
const shot = saveShot;

/**
 * A signed-in home whose saved state holds one demo agent on its own folder,
 * its chat seeded with `items` earlier items.
 */
function homeWithDemoAgent(items = 0) {
  const home = signIn(freshHome('chat'));
  const folder = path.join(home, 'proj');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n');
  const agent = agentRecord({
    sessionId: 'demo-session', workspace: folder, workspaces: [folder], created_at: '2026-01-01T00:00:00.000Z',
  });
  writeSavedState(home, [agent], items > 0 ? { [agent.id]: seedChat(items, folder) } : {});
  return { home, folder };
}

/** Pixels between the bottom of the open chat's viewport and the end of its content. */
const gapBelow = (driver) => driver.executeScript(`const el = document.querySelector('[data-testid=chat-list]');
  return el ? el.scrollHeight - el.scrollTop - el.clientHeight : null;`);

/** The open chat's list: its box, its position, the gap below its view, and the rows in the document. */
const listPlace = (driver) => driver.executeScript(`const el = document.querySelector('[data-testid=chat-list]');
  const r = el.getBoundingClientRect();
  const rows = Array.from(el.querySelectorAll('[data-chat-item]')).map((row) => row.getAttribute('data-chat-item'));
  return { width: r.width, height: r.height, top: el.scrollTop, gap: el.scrollHeight - el.scrollTop - el.clientHeight,
    view: el.clientHeight, rows };`);

/** Waits until the open chat shows its very end, as a user who stayed there expects. */
async function waitEndInView(driver, when) {
  let gap = null;
  const deadline = Date.now() + 3000;
  while (Date.now() < deadline) {
    gap = await gapBelow(driver);
    if (gap !== null && gap <= 2) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`the end of the chat is ${gap} px out of view ${when}`);
}

/** A click beside the rows leaves the focus nowhere: the keys then scroll what was clicked, the list. */
async function clickBesideRows(driver) {
  const list = await driver.findElement(By.css('[data-testid=chat-list]'));
  const { width } = await list.getRect();
  await driver.actions().move({ origin: list, x: -Math.floor(width / 2) + 4, y: 0 }).click().perform();
}

/** The gap below the open chat's view once its turn is over and the window has drawn what followed. */
async function gapOnceIdle(driver) {
  await waitIdle(driver);
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
      const el = document.querySelector('[data-testid=chat-list]');
      done(el.scrollHeight - el.scrollTop - el.clientHeight);
    }, 150)));`);
}

/**
 * Drops a file on the chat as another program would, by its path (`uri`) or
 * as bytes without one (`name`, saved as an upload), and waits for its chip.
 */
async function dropFile(driver, { uri = null, name = null }) {
  await driver.executeScript(`const [uri, name] = arguments;
    const transfer = new DataTransfer();
    if (uri) transfer.setData('text/uri-list', 'file://' + uri.split('/').map(encodeURIComponent).join('/'));
    else transfer.items.add(new File(['a line of the report\\n'.repeat(40)], name, { type: 'text/plain' }));
    const list = document.querySelector('[data-testid=chat-list]');
    for (const type of ['dragover', 'drop']) list.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));`,
  uri, name);
  await waitInPage(driver, `() => !!document.querySelector('[data-testid=composer-attachments] [title^="/"]')`,
    10000, 'the dropped file never showed in the composer');
}

/** Types the lines with Shift+Enter between them (Enter alone sends), then sends. */
async function send(driver, text) {
  const box = await composer(driver);
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    if (lines[i] !== '') await box.sendKeys(lines[i]);
    if (i < lines.length - 1) await box.sendKeys(Key.chord(Key.SHIFT, Key.ENTER));
  }
  await box.sendKeys(Key.ENTER);
}

describe('the agent chat', () => {
  test('streams replies, folds diffs, answers permissions, switches modes, queues and stops', async () => {
    const { home, folder } = homeWithDemoAgent();
    const app = await launch({ home, env });
    const { driver } = app;
    try {
      await send(driver, 'hello there');
      await driver.wait(until.elementLocated(byText('div', 'You said: hello there')), 20000);
      await shot(driver, 'chat-reply');

      // A write inside the agent's folder: a tool card opened on its diff, long context folded.
      await send(driver, '/write notes.txt one\ntwo\nthree\nfour\nfive\nsix\nseven\nEIGHT\n');
      const bar = await driver.wait(until.elementLocated(By.css('[role=region][aria-label="Permission required:"]')), 5000)
        .catch(() => null);
      if (bar) await (await bar.findElement(byText('button', 'Allow'))).click();
      await driver.wait(until.elementLocated(By.css('[data-testid=diff] [data-row=skip]')), 20000);
      const rows = await driver.executeScript(
        "return Array.from(document.querySelectorAll('[data-testid=diff] [data-row]')).map(r => r.getAttribute('data-row'))");
      assert.equal(rows[0], 'skip');
      assert.ok(rows.includes('del') && rows.includes('add'));
      await driver.wait(async () => fs.readFileSync(path.join(folder, 'notes.txt'), 'utf8').includes('EIGHT'), 10000);
      await shot(driver, 'chat-diff');

      // A write outside the granted folders waits for the user; rejecting it keeps the file away.
      const outside = path.join(home, 'outside.txt');
      await send(driver, `/write ${outside} secret`);
      const ask = await driver.wait(until.elementLocated(By.css('[role=region][aria-label="Permission required:"]')), 20000);
      await shot(driver, 'chat-permission');
      await (await ask.findElement(byText('button', 'Reject'))).click();
      await driver.wait(until.elementLocated(byText('div', 'permission was not given')), 20000);
      assert.equal(fs.existsSync(outside), false);

      // Modes: the agent's plan mode, then the page's own auto mode with the sovereign toggle.
      const planMode = await driver.findElement(By.xpath("//div[@role='group']//button[contains(., 'Plan')]"));
      await planMode.click();
      await driver.wait(async () => (await planMode.getAttribute('aria-pressed')) === 'true', 5000);
      await (await driver.findElement(By.xpath("//div[@role='group']//button[contains(., 'Auto')]"))).click();
      await driver.wait(until.elementLocated(By.css('[role=checkbox]')), 5000);

      // A slow turn: a second prompt queues behind it, and Stop ends the turn.
      await send(driver, '/slow 1000');
      await driver.wait(until.elementLocated(By.css('button[aria-label=Stop]')), 10000);
      await send(driver, 'then this');
      await driver.wait(until.elementLocated(By.css('[data-testid=queued]')), 5000);
      await shot(driver, 'chat-queued');
      await (await driver.findElement(By.css('button[aria-label=Stop]'))).click();
      await driver.wait(until.elementLocated(byText('div', 'You said: then this')), 30000);
      assert.equal((await driver.findElements(By.css('[data-testid=queued]'))).length, 0);
    } finally {
      await app.stop();
    }
  });

  test('opens each chat at its end wherever the previous one was scrolled to, and draws a short one whole', async () => {
    const home = signIn(freshHome('chat'));
    const folder = path.join(home, 'proj');
    fs.mkdirSync(folder);
    const first = agentRecord({ workspace: folder, workspaces: [folder] });
    const second = agentRecord({ id: '22222222-2222-4333-8444-555555555555', name: 'Bruno Costa', workspace: folder, workspaces: [folder] });
    const short = seedChat(50, folder).map((item) => ({ ...item, id: `short-${item.id}` }));
    writeSavedState(home, [first, second], { [first.id]: seedChat(300, folder), [second.id]: short });
    const app = await launch({ home, env });
    const { driver } = app;
    const drawn = () => driver.executeScript(`return Array.from(document.querySelectorAll('[data-testid=chat-list] [data-chat-item]'))
      .map((row) => row.getAttribute('data-chat-item'))`);
    try {
      await driver.wait(async () => (await drawn()).includes('seed-299'), 20000, 'the first chat never showed its end');
      // Up to its top as the user goes there: only the user's own scroll stops
      // the list following its end (the agent connecting may change the chat
      // meanwhile, and a script's scroll would then be undone).
      await clickBesideRows(driver);
      await driver.actions().sendKeys(Key.HOME).perform();
      await driver.wait(async () => (await drawn()).includes('seed-0'), 5000, 'the first chat never showed its top');

      await (await driver.findElement(By.css(`[data-testid=agent-row][data-agent-id="${second.id}"]`))).click();
      await driver.wait(async () => (await drawn()).includes('short-seed-49'), 5000, 'the second chat did not open at its end');
      await waitEndInView(driver, 'after opening the second chat');
      // Once nothing happens, every row is in the document, from the first
      // (the agent may have added one at the end), so scrolling creates none.
      await driver.wait(async () => { const rows = await drawn(); return rows[0] === 'short-seed-0' && rows.length >= 50; },
        5000, 'the short chat was never drawn whole');
      await waitEndInView(driver, 'once the short chat is drawn whole');
    } finally {
      await app.stop();
    }
  });

  // Rows measured above the view change the list's position to keep what is
  // shown in place; such a write stopped the browser's smooth scroll of a key
  // after a few frames: Page Up moved 50-600 px, Home about 3,500.
  test('scrolls a long chat by keys: a page for each Page Up and Page Down, the top for Home, the end for End', async () => {
    const home = signIn(freshHome('chat'));
    const folder = path.join(home, 'proj');
    fs.mkdirSync(folder);
    const agent = agentRecord({ workspace: folder, workspaces: [folder] });
    writeSavedState(home, [agent], { [agent.id]: seedChat(300, folder) });
    const app = await launch({ home, env });
    const { driver } = app;
    // Where the scroll a key set going ends: it takes a few frames.
    const settled = async () => {
      let last = null;
      let now = await listPlace(driver);
      for (let same = 0; same < 4; await sleep(60)) {
        last = now;
        now = await listPlace(driver);
        same = now.top === last.top ? same + 1 : 0;
      }
      return now;
    };
    try {
      await waitInPage(driver, `() => { const row = document.querySelector('[data-testid=agent-row]');
          return !!row && !row.querySelector('[data-testid=row-connecting]'); }`, 30000, 'the saved agent never reconnected');
      await waitEndInView(driver, 'when the chat opened');
      await clickBesideRows(driver);
      let before = await settled();
      const moves = [];
      for (const [key, sign] of [[Key.PAGE_UP, -1], [Key.PAGE_UP, -1], [Key.PAGE_UP, -1], [Key.PAGE_DOWN, 1]]) {
        await driver.actions().sendKeys(key).perform();
        const after = await settled();
        // What lies under the view changed by the key's step (the browser's page is 80% of the view);
        // rows measured above it meanwhile do not count.
        moves.push(Math.round(sign * (before.gap - after.gap)));
        before = after;
      }
      console.log(`[figure] Page Up ×3 and Page Down moved a 300-item chat ${moves.join(', ')} px in a view of ${before.view} px`);
      for (const moved of moves) assert.ok(moved >= 0.75 * before.view, `a page key moved the list ${moves.join(', ')} px in a view of ${before.view}`);

      await driver.actions().sendKeys(Key.HOME).perform();
      const top = await settled();
      assert.equal(top.top, 0, 'Home did not reach the top');
      assert.equal(top.rows[0], 'seed-0');
      await driver.actions().sendKeys(Key.END).perform();
      const end = await settled();
      assert.ok(end.gap <= 1 && end.rows.includes('seed-299'), `End left the list ${end.gap} px from its end`);
    } finally {
      await app.stop();
    }
  });

  test('a chat saved while a tool call ran and another waited opens with both ended, the rest as it was saved', async () => {
    const home = signIn(freshHome('chat'));
    const folder = path.join(home, 'proj');
    fs.mkdirSync(folder);
    const agent = agentRecord({ sessionId: 'demo-session', workspace: folder, workspaces: [folder] });
    // Saved in the middle of a turn: a test run under way, an edit waiting behind it.
    const saved = [
      ...seedChat(10, folder),
      { type: 'message', id: 'ask', role: 'user', text: 'Run the tests, then fix the build' },
      {
        type: 'tool_call', id: 'running', toolCallId: 'call-run', status: 'in_progress', title: 'npm test', kind: 'execute',
        rawInput: { command: 'npm test' }, content: [{ type: 'content', content: { type: 'text', text: '12 passing' } }],
      },
      { type: 'message', id: 'between', role: 'assistant', text: 'While the tests run I fix the build script.' },
      {
        type: 'tool_call', id: 'waiting', toolCallId: 'call-wait', status: 'pending', title: 'Edit build.sh', kind: 'edit',
        locations: [{ path: path.join(folder, 'build.sh') }],
      },
    ];
    writeSavedState(home, [agent], { [agent.id]: saved });
    const ended = saved.map((item) => (['running', 'waiting'].includes(item.id) ? { ...item, status: 'failed' } : item));
    const app = await launch({ home, env });
    const { driver } = app;
    try {
      await waitInPage(driver, `() => { const row = document.querySelector('[data-testid=agent-row]');
          return !!row && !row.querySelector('[data-testid=row-connecting]'); }`, 30000, 'the saved agent never reconnected');
      await waitInPage(driver, `(n) => document.querySelectorAll('[data-testid=chat-list] [data-chat-item]').length >= n`,
        10000, 'the saved chat was never drawn whole', saved.length);
      await shot(driver, 'chat-restored-turn');
      assert.deepEqual(await chatRows(driver), ended.map((item) => (item.type === 'tool_call'
        ? { item: item.id, status: item.status, going: false }
        : { item: item.id, status: null, going: null })));
      assert.equal(await countIn(driver, 'button[aria-label=Stop], [data-testid=thinking]'), 0, 'a turn is shown as going on');

      // Saved again as shown: only the two calls' statuses differ from what was saved.
      const chatSaved = () => savedState(home)?.messages?.[agent.id];
      const deadline = Date.now() + 10000;
      while (chatSaved()?.find((item) => item.id === 'running')?.status !== 'failed' && Date.now() < deadline) await sleep(50);
      assert.deepEqual(chatSaved(), ended);
    } finally {
      await app.stop();
    }
  });

  // What lies below the list changes its height: the permission bar comes
  // and goes, and the answer's result arrives. None of it may hide the end.
  for (const [label, items] of [['a short chat', 12], ['a long chat', 400]]) {
    test(`keeps the end in view while the permission bar comes and goes, in ${label}`, async () => {
      const { home } = homeWithDemoAgent(items);
      const app = await launch({ home, env });
      const { driver } = app;
      try {
        await send(driver, 'hello there');
        await driver.wait(until.elementLocated(byText('div', 'You said: hello there')), 20000);
        await waitEndInView(driver, 'after a reply');

        const outside = path.join(home, 'outside.txt');
        await send(driver, `/write ${outside} kept`);
        const ask = await driver.wait(until.elementLocated(By.css('[role=region][aria-label="Permission required:"]')), 20000);
        await waitEndInView(driver, 'when the permission bar appears');
        await (await ask.findElement(byText('button', 'Allow'))).click();
        await driver.wait(until.elementLocated(byText('div', 'Wrote 4 characters')), 20000);
        await driver.wait(async () => (await driver.findElements(By.css('[role=region][aria-label="Permission required:"]'))).length === 0, 5000);
        await waitEndInView(driver, 'after "Allow"');

        // The composer grows with the lines of a draft; the plan bar appears above.
        const box = await composer(driver);
        for (const line of ['one', 'two', 'three', 'four']) await box.sendKeys(line, Key.chord(Key.SHIFT, Key.ENTER));
        await waitEndInView(driver, 'when the composer grows');
        await box.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
        await send(driver, '/plan Draft; Ship');
        await driver.wait(until.elementLocated(byText('div', 'Working on: Ship.')), 20000);
        await waitEndInView(driver, 'with the plan bar');
        await shot(driver, `chat-follow-${items}`);

        if (items >= 100) {
          // A jump to an item far above draws it, centres it and marks it.
          await driver.executeScript(`window.dispatchEvent(new CustomEvent('nalvo:scroll-to-item', { detail: { itemId: 'seed-200' } }))`);
          const placed = await driver.wait(() => driver.executeScript(`
            const list = document.querySelector('[data-testid=chat-list]').getBoundingClientRect();
            const row = document.querySelector('[data-chat-item="seed-200"]');
            if (!row || !row.classList.contains('anchor-flash')) return null;
            const r = row.getBoundingClientRect();
            return r.top >= list.top && r.bottom <= list.bottom ? { offCentre: Math.abs((r.top + r.bottom) / 2 - (list.top + list.bottom) / 2) } : null;`), 5000,
          'the far item was never drawn in view and marked');
          assert.ok(placed.offCentre < 40, `the far item is ${placed.offCentre} px from the centre of the list`);
        }
      } finally {
        await app.stop();
      }
    });
  }

  // The layout moves as a reply comes: the thinking row gives way to it, and
  // a message sent with a file takes its chip out of the composer, which makes
  // the list taller. None of it is the user's scroll: every reply ends in
  // view. Only the user's own scroll stops the list following.
  test('keeps every reply in view, in one piece or streamed after a file, and stays where the user scrolled', async () => {
    const { home, folder } = homeWithDemoAgent(30);
    const app = await launch({ home, env });
    const { driver } = app;
    try {
      await composer(driver);
      await waitEndInView(driver, 'when the chat opens');
      const off = [];
      for (let lines = 1; lines <= 12; lines++) {
        await send(driver, `/lines ${lines}`);
        await waitForChat(driver, `Line ${lines} of ${lines}.`);
        const gap = await gapOnceIdle(driver);
        if (gap > 60) off.push({ lines, gap });
      }
      await shot(driver, 'chat-follow-one-piece');
      assert.deepEqual(off, [], 'replies in one piece that ended out of view (lines, px below the view)');

      // Sent with a file, dropped by its path or as bytes the window saves:
      // its chip leaves the composer, which makes the list taller, as the reply
      // streams.
      const notes = path.join(folder, 'notes.txt');
      const streamedOff = [];
      let lines = 16;
      for (const drop of [{ uri: notes }, { name: 'report.txt' }]) {
        for (let round = 0; round < 2; round++, lines++) {
          await dropFile(driver, drop);
          await send(driver, `/lines ${lines} streamed`);
          await waitForChat(driver, `Line ${lines} of ${lines}.`);
          const gap = await gapOnceIdle(driver);
          if (gap > 60) streamedOff.push({ drop: drop.uri ? 'path' : 'upload', lines, gap });
        }
      }
      assert.deepEqual(streamedOff, [], 'streamed replies to a message with a file that ended out of view');

      // A permission asked after a message with a file is about a call in view.
      await dropFile(driver, { uri: notes });
      await send(driver, `/write ${path.join(home, 'outside.txt')} kept`);
      const ask = await driver.wait(until.elementLocated(By.css('[role=region][aria-label="Permission required:"]')), 20000);
      await waitEndInView(driver, 'when the permission bar asks about the call');
      await (await ask.findElement(byText('button', 'Allow'))).click();
      await driver.wait(until.elementLocated(byText('div', 'Wrote ')), 20000);
      assert.ok(await gapOnceIdle(driver) <= 60, 'the answered call ended out of view');

      // The user scrolls up while a reply streams, with the wheel, the scroll
      // bar or a key: the list stays there. Sending brings it back to its end.
      const list = await driver.findElement(By.css('[data-testid=chat-list]'));
      const box = () => listPlace(driver);
      const userScrolls = [
        ['the wheel', () => driver.actions().scroll(0, 0, 0, -400, list).perform()],
        ['the scroll bar', async () => {
          // The thumb sits at the bottom of the bar while the list follows its end.
          const { width, height } = await box();
          const x = Math.floor(width / 2) - 3;
          const y = Math.floor(height / 2) - 10;
          await driver.actions().move({ origin: list, x, y }).press()
            .move({ origin: list, x, y: y - 150, duration: 300 }).release().perform();
        }],
        ['Page Up', async () => {
          await clickBesideRows(driver);
          await driver.actions().sendKeys(Key.PAGE_UP).perform();
        }],
      ];
      let slow = 60;
      for (const [input, scrollUp] of userScrolls) {
        await send(driver, `/slow ${slow}`);
        await waitInPage(driver, `() => /chunk 3/.test(Array.from(document.querySelectorAll('[data-chat-item]')).at(-1)?.textContent)`,
          20000, 'the slow reply never started');
        await scrollUp();
        // Where the scroll ends: a smooth one takes a few frames.
        let last = null;
        const left = await driver.wait(async () => {
          const { top, gap } = await box();
          const settled = gap > 150 && top === last;
          last = top;
          if (!settled) await sleep(300);
          return settled ? top : false;
        }, 8000, `${input} did not scroll the list up`);
        await waitIdle(driver);
        const { top } = await box();
        assert.ok(Math.abs(top - left) <= 2, `the list scrolled up with ${input} moved from ${left} to ${top}`);
        await shot(driver, `chat-follow-scrolled-up-${input.replace(/ /g, '-')}`);

        await send(driver, `/lines ${30 + slow}`);
        await waitForChat(driver, `Line ${30 + slow} of ${30 + slow}.`);
        assert.ok(await gapOnceIdle(driver) <= 60, `sending after a scroll with ${input} did not bring the list to its end`);
        slow++;
      }
    } finally {
      await app.stop();
    }
  });
});
