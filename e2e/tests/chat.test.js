// The agent chat in the real window, with the demo agent restored from a
// saved state: a streamed reply, a file write shown as a folded diff, the
// permission bar, mode switching, queueing while a turn runs, and stopping.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { describe, test } from 'node:test';

import { freshHome, launch, repoRoot, saveShot } from '../lib/app.js';

const { By, Key, until } = createRequire(import.meta.url)('selenium-webdriver');

const standIns = path.join(repoRoot, 'scripts/stand-ins');
const env = { PATH: `${standIns}:${process.env.PATH}`, NALVOCODE_STANDIN_DELAY: '1', NALVO_MOCK_DELAY_MS: '20' };

const shot = saveShot;

/** A signed-in home whose saved state holds one demo agent on its own folder. */
function homeWithDemoAgent() {
  const home = freshHome('chat');
  fs.mkdirSync(path.join(home, '.nalvocode'), { recursive: true });
  fs.writeFileSync(path.join(home, '.nalvocode/auth.json'),
    JSON.stringify({ nalvo: { auth_mode: 'nalvo', email: 'demo@example.com', key: 'stand-in-placeholder-key' } }));
  const folder = path.join(home, 'proj');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n');
  const agent = {
    id: '11111111-2222-4333-8444-555555555555', acpId: '', sessionId: 'demo-session', ptyId: null,
    name: 'Ana Silva', agentLabel: 'demo', color: '#6457F6', groupColor: null,
    workspace: folder, workspaces: [folder], status: 'done', exited: false, connecting: false,
    modes: null, modesNative: false, sovereign: false, role: null, created_at: '2026-01-01T00:00:00.000Z',
  };
  const state = {
    locale: 'en', workspace: folder, workspaces: [folder],
    acpCommand: `node ${path.join(repoRoot, 'scripts/mock-acp-agent.mjs')}`,
    activeAgentId: agent.id, agents: [agent], messages: {}, plans: {}, planAnchors: {}, usage: {},
    busEvents: [], rooms: [], activeRoomId: null, toolTitlesTech: false,
  };
  const dataDir = path.join(home, '.local/share/com.nalvo.workspace');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'state.json'), JSON.stringify({ state, version: 7 }));
  return { home, folder };
}

const byText = (tag, text) => By.xpath(`//${tag}[contains(normalize-space(.), ${JSON.stringify(text)})]`);

async function composer(driver) {
  const box = await driver.wait(until.elementLocated(By.css('[data-testid=agent-view] textarea')), 30000);
  await driver.wait(until.elementIsEnabled(box), 10000);
  return box;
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
});
