// Helpers for driving agents in the real window: a signed-in HOME with project
// folders, queued answers for the native folder dialog, the creation flow, the
// composer and the chat, screenshots, and the state file on disk.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

import { freshHome, inPage, repoRoot, sleep } from './app.js';

const { By, Key, until } = createRequire(import.meta.url)('selenium-webdriver');

export { By, Key, until };

const standIns = path.join(repoRoot, 'scripts/stand-ins');

/**
 * The environment the app runs with: the stand-in agent tool first on PATH
 * (so the default agent command starts the demo agent), quick sign-in, and
 * the dialog answer queue when one is given.
 */
export function agentEnv({ dialogAnswers, delayMs = 10 } = {}) {
  return {
    PATH: `${standIns}:${process.env.PATH}`,
    NALVOCODE_STANDIN_DELAY: '1',
    NALVO_MOCK_DELAY_MS: String(delayMs),
    ...(dialogAnswers ? { NALVO_TEST_DIALOG_ANSWERS: dialogAnswers } : {}),
  };
}

/** Leaves the agent tool's sign-in file in `home`, as a finished sign-in does. */
export function signIn(home) {
  fs.mkdirSync(path.join(home, '.nalvocode'), { recursive: true });
  fs.writeFileSync(path.join(home, '.nalvocode/auth.json'),
    JSON.stringify({ nalvo: { auth_mode: 'nalvo', email: 'demo@example.com', key: 'stand-in-placeholder-key' } }));
  return home;
}

/** A saved agent record as the page stores it, with `overrides` on top. */
export function agentRecord(overrides) {
  return {
    id: '11111111-2222-4333-8444-555555555555', acpId: '', sessionId: null, ptyId: null,
    name: 'Ana Silva', agentLabel: 'demo', color: '#6457F6', groupColor: null,
    workspace: '', workspaces: [], status: 'done', exited: false, connecting: false,
    modes: null, modesNative: false, sovereign: false, role: null, created_at: new Date().toISOString(),
    ...overrides,
  };
}

/**
 * Writes the page's saved state into `home`: the given agents on the demo
 * agent command, their folders as the workspace folders, opened on the first;
 * `messages` (agent id → chat items) seeds their chats.
 */
export function writeSavedState(home, agents, messages = {}) {
  const folders = agents.map((a) => a.workspace);
  const state = {
    locale: 'en', workspace: folders[0] ?? null, workspaces: folders,
    acpCommand: `node ${path.join(repoRoot, 'scripts/mock-acp-agent.mjs')}`,
    activeAgentId: agents[0]?.id ?? null, agents, messages, plans: {}, planAnchors: {}, usage: {},
    busEvents: [], rooms: [], activeRoomId: null, toolTitlesTech: false,
  };
  fs.mkdirSync(path.dirname(stateFile(home)), { recursive: true });
  fs.writeFileSync(stateFile(home), JSON.stringify({ state, version: 7 }));
}

/** A fresh HOME, signed in unless `signedIn` is false, with the named project folders. */
export function agentHome(label, { signedIn = true, folders = ['proj'] } = {}) {
  const home = freshHome(label);
  if (signedIn) signIn(home);
  const dirs = {};
  for (const name of folders) {
    dirs[name] = path.join(home, name);
    fs.mkdirSync(dirs[name], { recursive: true });
  }
  const dialogAnswers = path.join(home, 'dialog-answers.jsonl');
  fs.writeFileSync(dialogAnswers, '');
  return { home, dirs, dialogAnswers };
}

/**
 * A signed-in HOME with one saved demo agent working in its folder `proj`, as
 * a user who worked with it before; its saved chat is `chat(folder)` when
 * given. Answers {home, agent}.
 */
export function savedAgentHome(label, chat) {
  const home = signIn(freshHome(label));
  const folder = path.join(home, 'proj');
  fs.mkdirSync(folder);
  const agent = agentRecord({ sessionId: 'demo-session', workspace: folder, workspaces: [folder] });
  writeSavedState(home, [agent], chat ? { [agent.id]: chat(folder) } : {});
  return { home, agent };
}

/** The HOME of savedAgentHome, without a saved chat. */
export const homeWithSavedAgent = (label) => savedAgentHome(label).home;

/** Queues answers for the next native dialogs, one JSON value each. */
export function queueDialogAnswers(file, ...answers) {
  fs.appendFileSync(file, answers.map((a) => JSON.stringify(a) + '\n').join(''));
}

export function stateFile(home) {
  return path.join(home, '.local/share/com.nalvo.workspace/state.json');
}

/** The page's saved store as the host last wrote it, or null. */
export function savedState(home) {
  try {
    const text = fs.readFileSync(stateFile(home), 'utf8');
    return text ? JSON.parse(text).state : null;
  } catch {
    return null;
  }
}

export { saveShot as shot } from './app.js';

export const byText = (tag, text) => By.xpath(`//${tag}[contains(normalize-space(.), ${JSON.stringify(text)})]`);

export async function waitFor(driver, locator, ms = 20000) {
  return driver.wait(until.elementLocated(locator), ms);
}

/** Waits until `fn` (a function source run in the page) returns a truthy value; answers that value. */
export async function waitInPage(driver, fn, ms, message, ...args) {
  let last;
  try {
    return await driver.wait(async () => {
      last = await driver.executeScript(`return (${fn}).apply(null, arguments)`, ...args);
      return last;
    }, ms);
  } catch (e) {
    throw new Error(`${message}: ${e.message} (last: ${JSON.stringify(last)})`);
  }
}

/**
 * Waits until `fn` (run in the page) answers truthily, also while the page is
 * loaded again, when the driver's calls fail or take long; answers its value.
 * `driver` may be a function giving the driver of the moment (a new session is
 * attached once the web process died).
 */
export async function waitThroughReload(driver, fn, deadline, what, ...args) {
  const current = typeof driver === 'function' ? driver : () => driver;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await Promise.race([
        current().executeScript(`return (${fn}).apply(null, arguments)`, ...args),
        sleep(2000).then(() => undefined),
      ]);
      if (last) return last;
    } catch (e) {
      last = e.message;
    }
    await sleep(100);
  }
  throw new Error(`${what} (last: ${JSON.stringify(last)})`);
}

/** Rows of the agent list, top to bottom: {id, name, active, connecting, status}. */
export async function agentRows(driver) {
  return driver.executeScript(`
    return Array.from(document.querySelectorAll('[data-testid=agent-row]')).map((r) => ({
      id: r.getAttribute('data-agent-id'),
      name: r.querySelector('.truncate.text-sm').textContent,
      active: r.getAttribute('data-active') === 'true',
      connecting: !!r.querySelector('[data-testid=row-connecting]'),
      status: r.querySelector('[data-testid=row-status]').className,
    }));`);
}

/**
 * Records every state the creation dialog's step list goes through, so quick
 * phases are seen even when they pass between two polls.
 */
export async function watchCreationSteps(driver) {
  await driver.executeScript(`
    window.__creationSeen = [];
    const take = () => {
      const steps = Array.from(document.querySelectorAll('[data-testid=creation-step]'));
      if (!steps.length) return;
      const snap = steps.map((s) => s.getAttribute('data-step') + ':' + s.getAttribute('data-mark')).join(' ')
        + (document.querySelector('[data-testid=creation-ready]') ? ' ready' : '');
      const seen = window.__creationSeen;
      if (seen[seen.length - 1] !== snap) seen.push(snap);
    };
    window.__creationObserver?.disconnect();
    window.__creationObserver = new MutationObserver(take);
    window.__creationObserver.observe(document.body, { subtree: true, childList: true, attributes: true });`);
}

export async function creationStepsSeen(driver) {
  return driver.executeScript('return window.__creationSeen || []');
}

/**
 * Goes through the creation flow from the given button ("New" in the list or
 * "Start Agent" on the welcome screen): the folder dialog answers from the
 * queue, the role picker takes `roleName` (or the default), and the agent
 * appears. Answers the new row's agent id.
 */
export async function createAgent(driver, { dialogAnswers, folder, button = 'New', roleName = null, watch = false }) {
  queueDialogAnswers(dialogAnswers, folder);
  const before = (await agentRows(driver)).map((r) => r.id);
  await (await waitFor(driver, byText('button', button))).click();
  const create = await waitFor(driver, byText('button', 'Create agent'), 15000);
  if (roleName) {
    const card = await waitFor(driver, By.xpath(
      `//*[@data-testid='role-card'][.//*[normalize-space(.)=${JSON.stringify(roleName)}]]`));
    await card.click();
  }
  if (watch) await watchCreationSteps(driver);
  await create.click();
  const id = await waitInPage(driver, `(before) => {
      const ids = Array.from(document.querySelectorAll('[data-testid=agent-row]')).map((r) => r.getAttribute('data-agent-id'));
      return ids.find((id) => !before.includes(id)) || null;
    }`, 30000, 'the new agent never appeared in the list', before);
  // The progress dialog is modal: the window takes input once it has gone.
  await waitInPage(driver, `() => !document.querySelector('[data-testid=creation-dialog], [role=dialog]')`,
    10000, 'the creation dialog never went away');
  return id;
}

export async function selectAgent(driver, id) {
  await (await waitFor(driver, By.css(`[data-testid=agent-row][data-agent-id="${id}"]`))).click();
  await waitInPage(driver, `(id) => document.querySelector('[data-testid=agent-row][data-agent-id="' + id + '"]')?.getAttribute('data-active') === 'true'`,
    5000, 'the agent did not become active', id);
}

/** The composer of the open agent, once it takes input. */
export async function composer(driver) {
  const box = await waitFor(driver, By.css('[data-testid=agent-view] textarea'), 30000);
  await driver.wait(until.elementIsEnabled(box), 15000);
  return box;
}

export async function sendPrompt(driver, text) {
  const box = await composer(driver);
  await box.sendKeys(text, Key.ENTER);
}

/**
 * The text of the open chat, one line per chat item. Text content rather than
 * rendered text: rows far from the viewport skip rendering.
 */
export async function chatText(driver) {
  return driver.executeScript(`return Array.from(document.querySelectorAll('[data-testid=chat-list] [data-chat-item]'))
    .map((row) => row.textContent).join('\\n')`);
}

/** Waits until the open chat shows `text` (a string or a RegExp); answers the chat text. */
export async function waitForChat(driver, text, ms = 20000) {
  let last = '';
  const match = (t) => (typeof text === 'string' ? t.includes(text) : text.test(t));
  try {
    await driver.wait(async () => match((last = await chatText(driver))), ms);
  } catch (e) {
    throw new Error(`chat never showed ${text}: ${e.message}\n--- chat ---\n${last.slice(-3000)}`);
  }
  return last;
}

/**
 * The rows of the open chat in order, {item, status, going}: the item's id,
 * and for a tool call its card's status and whether its status icon moves
 * (the spinner of a running call, the pulse of a waiting one); null for other items.
 */
export async function chatRows(driver) {
  return driver.executeScript(`return Array.from(document.querySelectorAll('[data-testid=chat-list] [data-chat-item]'))
    .map((row) => {
      const card = row.querySelector('[data-item-kind=tool_call]');
      return {
        item: row.getAttribute('data-chat-item'),
        status: card ? card.getAttribute('data-status') : null,
        going: card ? !!card.querySelector('.animate-spin, .animate-pulse') : null,
      };
    })`);
}

/** Waits until the open agent's turn is over (no stop button, composer not busy). */
export async function waitIdle(driver, ms = 20000) {
  await waitInPage(driver, `() => {
      const view = document.querySelector('[data-testid=agent-view]');
      return !!view && !view.querySelector('button[aria-label=Stop]')
        && !document.querySelector('[data-testid=thinking]');
    }`, ms, 'the turn never ended');
}

/** Processes of the agents as the host samples them: [{id, pid}]. */
export async function agentProcesses(driver) {
  const r = await inPage(driver, (ipc) => ipc.invoke('resource_usage', {}));
  if (r.rejected !== undefined) throw new Error(`resource_usage failed: ${JSON.stringify(r.rejected)}`);
  return (r.value || []).filter((e) => e.kind === 'agent').map((e) => ({ id: e.id, pid: e.pid }));
}

export function processAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}


/** Waits until the open chat is scrolled to its end, as it is for a user who stayed there. */
export async function waitChatAtEnd(driver, ms = 5000) {
  await waitInPage(driver, `() => { const el = document.querySelector('[data-testid=chat-list]');
      return !!el && el.scrollHeight - el.scrollTop - el.clientHeight < 60; }`,
  ms, 'the chat stopped following new content');
}
