// Saving the workspace in the real window, alternated with an earlier build:
// how long a save holds the page (building the state text and handing it to
// the bridge, until the page's next task runs) and how long until the host
// has written it, with a 5,000-item chat and with a state saved at about
// 76 MB (66 tool calls of a megabyte of code). Two kinds of save: one after a
// setting changed (every chat as it was: what the kept texts are for), and
// one after a prompt added an item to the open chat.
import fs from 'node:fs';
import path from 'node:path';

import { appPath, freshHome, launch, sleep } from '../e2e/lib/app.js';
import { agentEnv, agentRecord, signIn, stateFile, writeSavedState } from '../e2e/lib/agents.js';
import { seedBigReads, seedChat } from '../e2e/lib/chatSeed.js';

/** Saves measured in each launch, of each kind. */
const SAVES_PER_LAUNCH = 5;

const STATES = [
  ['a 5,000-item chat', (folder) => seedChat(5000, folder)],
  ['a 76 MB state', (folder) => seedBigReads(66, folder)],
];

function seeded(items) {
  const home = signIn(freshHome('bench-saves'));
  const folder = path.join(home, 'proj');
  fs.mkdirSync(folder);
  const agent = agentRecord({ sessionId: 'bench-saves', workspace: folder, workspaces: [folder] });
  writeSavedState(home, [agent], { [agent.id]: items(folder) });
  return home;
}

// In the page: nothing pending, then a change, then one save timed. The
// change's own drawing is let through first, so that the hold is the save's.
const TIMED_SAVE = `async (kind, n) => {
  const nextTask = () => new Promise((r) => setTimeout(r, 0));
  await window.__NALVO_FLUSH__();
  if (kind === 'setting') {
    const collapse = document.querySelector('[data-testid=collapse-list]');
    if (collapse) collapse.click();
    else document.querySelector('[data-testid=agent-dock] button').click();
  } else {
    const box = document.querySelector('[data-testid=agent-view] textarea');
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, 'timed save ' + n);
    box.dispatchEvent(new Event('input', { bubbles: true }));
    await nextTask();
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', bubbles: true, cancelable: true }));
  }
  await nextTask();
  const t0 = performance.now();
  let held = null;
  setTimeout(() => { held = performance.now() - t0; }, 0);
  await window.__NALVO_FLUSH__();
  const done = performance.now() - t0;
  await nextTask();
  return { held, done };
}`;

const IDLE = `() => { const v = document.querySelector('[data-testid=agent-view]');
  return !!v && !v.querySelector('button[aria-label=Stop]') && !document.querySelector('[data-testid=thinking]'); }`;

async function oneLaunch(binary, items) {
  const home = seeded(items);
  const app = await launch({ home, env: agentEnv({ delayMs: 1 }), binary });
  const { driver } = app;
  try {
    await driver.manage().setTimeouts({ script: 300000 });
    await driver.wait(async () => driver.executeScript(`const t = document.querySelector('[data-testid=agent-view] textarea');
      const row = document.querySelector('[data-testid=agent-row]');
      return !!t && !t.disabled && !!row && !row.querySelector('[data-testid=row-connecting]')`), 180000);
    await sleep(2000); // the start's own saves
    const run = async (kind, n) => driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      (${TIMED_SAVE})(arguments[0], arguments[1]).then(done, (e) => done({ error: String(e) }));`, kind, n);
    const out = { setting: [], chat: [] };
    for (let n = 0; n < SAVES_PER_LAUNCH; n++) {
      out.setting.push(await run('setting', n));
      out.chat.push(await run('chat', n));
      await driver.wait(async () => driver.executeScript(`return (${IDLE})()`), 60000);
    }
    const file = fs.readFileSync(stateFile(home), 'utf8');
    const written = file.includes(`timed save ${SAVES_PER_LAUNCH - 1}`);
    return { ...out, fileBytes: Buffer.byteLength(file), written };
  } finally {
    await app.stop();
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const cell = (xs) => {
  const v = xs.filter(Number.isFinite);
  return v.length ? `${median(v).toFixed(0)} [${Math.min(...v).toFixed(0)}-${Math.max(...v).toFixed(0)}]` : '-';
};
const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/** Runs the section with this build and, when given, `beforePath` alternated with it. */
export async function saves(rounds, beforePath = '') {
  const builds = [['nalvo-workspace', appPath], ...(beforePath ? [['before', beforePath]] : [])];
  for (const [label, items] of STATES) {
    const load = loadAverage();
    const got = new Map(builds.map(([b]) => [b, []]));
    for (let i = 0; i < rounds; i++) {
      for (const [b, binary] of i % 2 === 0 ? builds : [...builds].reverse()) got.get(b).push(await oneLaunch(binary, items));
    }
    console.log(`saves with ${label}, ${rounds} launches each alternated, ${SAVES_PER_LAUNCH} saves of each kind a launch `
      + '(ms; medians [min-max] over every save):');
    for (const [b, launches] of got) {
      for (const kind of ['setting', 'chat']) {
        const all = launches.flatMap((l) => l[kind]);
        console.log(`  ${b.padEnd(16)} after a ${kind === 'setting' ? 'setting ' : 'new item'}: page held ${cell(all.map((s) => s.held))}, `
          + `written ${cell(all.map((s) => s.done))}`);
      }
      const bytes = launches.map((l) => l.fileBytes);
      console.log(`  ${b.padEnd(16)} state file after the saves: ${Math.min(...bytes)}-${Math.max(...bytes)} bytes, `
        + `last prompt ${launches.every((l) => l.written) ? 'saved' : `saved in ${launches.filter((l) => l.written).length} of ${launches.length}`}`);
    }
    console.log(`  (saves: load average ${load} at the start, ${loadAverage()} at the end)`);
  }
}
