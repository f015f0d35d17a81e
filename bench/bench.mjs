// Measures the desktop host: start-up to the interface on screen and memory
// (side by side with a bare WebKitGTK window on a minimal page, launched
// alternately so both see the same machine load), agent creation against the
// agent's own start, bridge round trips and host event throughput.
// Run through bench/run.sh (needs a test build, see there).
//   BENCH_ROUNDS   launches of each program / rounds of each measurement (5)
//   BENCH_ONLY     comma list of sections to run: startup, create, bridge, events,
//                  chat (or some of chat-agents, chat-markdown, chat-offscreen, chat-scroll,
//                  chat-open, chat-stream, chat-memory, chat-working; see chat.mjs),
//                  phases and faults (not in the default list); faults-flood runs
//                  only the faults section's 8 agents flooding 1 MiB lines
//   NALVO_REFERENCE  the reference program (bench/run.sh builds it)
//   NALVO_VISIBLE  the pixel watcher, visible.c (bench/run.sh builds it)
//   NALVO_BEFORE   for "startup", "phases", "faults" and the chat sections: an
//                  earlier test build, launched / measured alternately with this one
//   Section "stalls" (not in the default list either): how long the window is
//   held by a big call, a big answer, an upload's call and a script of the
//   page posting 4 million values to the host's handler, alternately with
//   NALVO_BEFORE if set.
//   Section "saves" (not in the default list): how long a save holds the page and
//   takes to be written, with a 5,000-item chat and a 76 MB saved state
//   (saves.mjs), alternately with NALVO_BEFORE if set.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createInterface } from 'node:readline';

import { appPath, appPid, freshHome, heldWhile, inPage, launch, repoRoot, sleep } from '../e2e/lib/app.js';
import {
  agentEnv, agentHome, byText, queueDialogAnswers, signIn, waitFor, waitInPage, writeSavedState,
} from '../e2e/lib/agents.js';
import { chat } from './chat.mjs';
import { floodFaults } from './floods.mjs';
import { saves } from './saves.mjs';

const ROUNDS = Number(process.env.BENCH_ROUNDS || 5);
const ONLY = (process.env.BENCH_ONLY || 'startup,create,bridge,events,chat').split(',').map((s) => s.trim());
const referencePath = process.env.NALVO_REFERENCE || '';
const visiblePath = process.env.NALVO_VISIBLE || '';
const mockAgent = path.join(repoRoot, 'scripts/mock-acp-agent.mjs');
const SETTLE_MS = 3000;
const ROUND_TRIPS = 1000;
const TRIP_GROUP = 10;
const EVENTS = 100000;
const EVENT_BYTES = 200;
const STUCK_SEND_BYTES = 50 << 20;
const BIG_BYTES = 32 << 20;
// An upload's call as a dropped file of 60 MiB makes it: 80 MiB of base64.
const UPLOAD_B64_BYTES = 80 << 20;
const KEYLESS_VALUES = 4000000;
const beforePath = process.env.NALVO_BEFORE || '';

const median = (xs) => percentile(xs, 50);
function percentile(xs, p) {
  const s = [...xs].filter((x) => x !== null && x !== undefined).sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
}
const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : '-');

function pssKiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

function processTree(root) {
  const parentOf = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      parentOf.set(Number(e), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) for (const [pid, ppid] of parentOf) if (ppid === out[i]) out.push(pid);
  return out.map((pid) => {
    let name = '?';
    try { name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { /* gone */ }
    return { pid, name };
  });
}

// What counts as "the interface is visible" on the X screen (the window opens
// at its top left corner): every probe "x,y,w,h,colour,tolerance,count" holds,
// that is at least `count` pixels of the rectangle are within `tolerance` of
// the colour (see visible.c).
const INTERFACE_PIXELS = {
  // The signed-in workspace: the rail's brand badge and the welcome screen's
  // "Start Agent" button in the primary colour. Neither is on the splash.
  app: ['8,8,40,40,c24be0,60,200', '600,560,500,12,6457f6,14,3000'],
  // The bare window's page: white, with its line of black text drawn.
  reference: ['0,0,120,40,ffffff,8,2000', '0,0,120,40,000000,120,10'],
};

// The bare window's page with the body font stack of the application's style sheet.
const APP_FONTS_PAGE = 'data:text/html;charset=utf-8,' + encodeURIComponent(
  '<!doctype html><html><head><meta charset="utf-8"><title>reference</title></head>' +
  '<body style=\'font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,' +
  'sans-serif\'><p>Hello</p></body></html>');

function firstLine(stream) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    lines.once('line', (line) => {
      resolve(line);
      lines.close();
    });
    lines.once('close', () => reject(new Error('the pixel watcher ended without an answer')));
  });
}

// One launch of `program` with a fresh HOME (signed in, so that the first
// screen is the workspace): when its interface's pixels reached the screen,
// times from its own timings file, then the memory of its process tree once
// the page had time to settle.
async function startOnce(program, extraEnv, pixels) {
  const home = signIn(freshHome('bench'));
  const timings = path.join(home, 'timings.json');
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    NALVO_TEST_TIMINGS: timings,
    ...extraEnv,
  };
  const probes = pixels.flatMap((p) => ['--probe', p]);
  const watcher = spawn(visiblePath, [...probes, '--', program], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((r) => watcher.on('exit', r));
  let tree = [];
  try {
    const seen = JSON.parse(await firstLine(watcher.stdout));
    if (seen.visible_ms === null) throw new Error(`${program} never showed its interface`);
    const deadline = Date.now() + 30000;
    while (!fs.existsSync(timings) || fs.readFileSync(timings, 'utf8').trim() === '') {
      if (Date.now() > deadline) throw new Error(`${program} did not paint within 30 s`);
      await sleep(10);
    }
    const t = JSON.parse(fs.readFileSync(timings, 'utf8'));
    await sleep(SETTLE_MS);
    tree = processTree(seen.pid);
    const memory = tree.map((p) => ({ ...p, pssMiB: (pssKiB(p.pid) ?? 0) / 1024 }));
    return { ...t, visible_ms: seen.visible_ms, memory, totalMiB: memory.reduce((s, p) => s + p.pssMiB, 0) };
  } finally {
    // The watcher hands the signal on to the program and ends with it.
    watcher.kill('SIGTERM');
    const killer = setTimeout(() => watcher.kill('SIGKILL'), 8000);
    await exited;
    clearTimeout(killer);
    // The next launch starts once this one's helper processes have gone too,
    // so that it does not meet their exit work.
    const gone = Date.now() + 5000;
    while (tree.some(({ pid }) => fs.existsSync(`/proc/${pid}`)) && Date.now() < gone) await sleep(20);
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

function shortName(name) {
  if (name.startsWith('WebKitNetwork')) return 'network process';
  if (name.startsWith('WebKitWebProc')) return 'web process';
  return 'main process';
}

/** "median [min-max]" of the finite values. */
function spread(xs, digits = 0) {
  const v = xs.filter(Number.isFinite);
  return `${fmt(median(v), digits)} [${fmt(Math.min(...v), digits)}-${fmt(Math.max(...v), digits)}]`;
}

async function startup() {
  if (!visiblePath) throw new Error('NALVO_VISIBLE is not set: run the benchmark through bench/run.sh');
  const programs = [['nalvo-workspace', appPath, {}, INTERFACE_PIXELS.app]];
  if (beforePath) programs.push(['before', beforePath, {}, INTERFACE_PIXELS.app]);
  // The application draws without the compositor's GL layers; the reference
  // runs both with WebKit's default and the same way, and once more with the
  // application's font stack, whose first families are not installed on most
  // Linux machines and cost lookups the bare page's default font does not.
  if (referencePath) {
    const noLayers = { WEBKIT_DISABLE_COMPOSITING_MODE: '1' };
    programs.push(['reference', referencePath, {}, INTERFACE_PIXELS.reference]);
    programs.push(['reference, no layers', referencePath, noLayers, INTERFACE_PIXELS.reference]);
    programs.push(['ref., no layers, fonts', referencePath, { ...noLayers, NALVO_REFERENCE_URL: APP_FONTS_PAGE },
      INTERFACE_PIXELS.reference]);
  }
  const runs = new Map(programs.map(([label]) => [label, []]));
  // Alternate the programs so that both meet the same load on a shared machine.
  for (let i = 0; i < ROUNDS; i++) {
    for (const [label, program, env, pixels] of i % 2 === 0 ? programs : [...programs].reverse())
      runs.get(label).push(await startOnce(program, env, pixels));
  }
  console.log(`start-up, ${ROUNDS} launches each, alternated (ms from process start; medians, [min-max]):`);
  console.log(`  ${''.padEnd(22)}${programs.map(([l]) => l.padStart(24)).join('')}`);
  const row = (title, pick) => {
    const cells = programs.map(([label]) => spread(runs.get(label).map(pick)).padStart(24));
    console.log(`  ${title.padEnd(22)}${cells.join('')}`);
  };
  row('toolkit ready', (r) => r.toolkit_ready_ms);
  row('window created', (r) => r.view_created_ms);
  row('page load started', (r) => r.load_started_ms);
  row('page loaded', (r) => r.load_finished_ms);
  row('first GTK draw', (r) => r.first_paint_ms);
  row('interface visible', (r) => r.visible_ms);
  const ours = runs.get('nalvo-workspace').map((r) => r.visible_ms);
  for (const [label] of programs.slice(1)) {
    const ref = runs.get(label).map((r) => r.visible_ms);
    // Launches of the same round ran back to back.
    const gaps = ours.map((x, i) => x - ref[i]);
    console.log(`  interface visible behind "${label}": median ${fmt(median(gaps))} ms [${fmt(Math.min(...gaps))}-` +
      `${fmt(Math.max(...gaps))}] (pairwise), ${fmt(median(ours) - median(ref))} ms (medians); ` +
      `ratio ${fmt(median(ours) / median(ref), 2)}`);
  }
  console.log(`memory ${SETTLE_MS / 1000} s after the first GTK draw (proportional set size, MiB; medians):`);
  for (const part of ['main process', 'network process', 'web process', 'total']) {
    const cells = programs.map(([label]) => {
      const xs = runs.get(label).map((r) => (part === 'total' ? r.totalMiB
        : r.memory.filter((p) => shortName(p.name) === part).reduce((s, p) => s + p.pssMiB, 0)));
      return fmt(median(xs), 1).padStart(24);
    });
    console.log(`  ${part.padEnd(22)}${cells.join('')}`);
  }
}

// Where a start's time goes inside the page, from the page's own navigation
// and paint timings (ms from the navigation's start), launched through the
// driver with a signed-in HOME like the start-up section, alternately with
// NALVO_BEFORE if set. The first contentful paint is the first frame that
// shows the interface: the frame before it, if any, holds only the empty page.
// Finer than the pixels on screen, which also carry the process start and the
// host's drawing, and so a better yardstick for changes to the page.
async function phases() {
  const steps = [
    ['entry document in', (t) => t.responseEnd],
    ['main module run', (t) => t.domContentLoaded],
    ['load event', (t) => t.load],
    ['interface painted', (t) => t.firstContentfulPaint],
  ];
  const builds = [['nalvo-workspace', appPath]];
  if (beforePath) builds.push(['before', beforePath]);
  const runs = new Map(builds.map(([label]) => [label, []]));
  for (let i = 0; i < ROUNDS; i++) {
    for (const [label, binary] of i % 2 === 0 ? builds : [...builds].reverse()) {
      const app = await launch({ home: signIn(freshHome('bench')), binary });
      try {
        await waitFor(app.driver, byText('button', 'Start Agent'));
        await waitInPage(app.driver, () => performance.getEntriesByType('paint').length > 0, 10000, 'no paint');
        runs.get(label).push(await app.driver.executeScript(`
          const n = performance.getEntriesByType('navigation')[0];
          const paint = performance.getEntriesByName('first-contentful-paint')[0];
          return { responseEnd: n.responseEnd, domContentLoaded: n.domContentLoadedEventStart,
                   load: n.loadEventStart, firstContentfulPaint: paint ? paint.startTime : null };`));
      } finally {
        await app.stop();
      }
    }
  }
  console.log(`start-up phases in the page, ${ROUNDS} launches each (ms from the navigation's start to the ` +
    'step, and the step itself; medians, [min-max]):');
  for (const [label] of builds) {
    console.log(`  ${label}`);
    let previous = () => 0;
    for (const [title, pick] of steps) {
      const at = runs.get(label).map(pick);
      const step = runs.get(label).map((r) => pick(r) - previous(r));
      console.log(`    ${title.padEnd(20)} at ${spread(at).padEnd(16)} step ${spread(step)}`);
      previous = pick;
    }
  }
}

// The demo agent's own start, outside the application: from spawning it to
// its answer to session/new, the two requests an agent answers before the
// page counts it as ready.
async function agentOwnStart(folder) {
  const t0 = performance.now();
  const agent = spawn('node', [mockAgent], { cwd: folder, stdio: ['pipe', 'pipe', 'ignore'] });
  const exited = new Promise((r) => agent.on('exit', r));
  const waiting = new Map();
  createInterface({ input: agent.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    waiting.get(msg.id)?.(msg);
  });
  const request = (id, method, params) => {
    const answered = new Promise((resolve) => waiting.set(id, resolve));
    agent.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
    return answered;
  };
  try {
    await request(0, 'initialize', {
      protocolVersion: 1,
      clientCapabilities: { fs: { readTextFile: true, writeTextFile: true } },
      clientInfo: { name: 'bench', title: 'bench', version: '0' },
    });
    await request(1, 'session/new', { cwd: folder, mcpServers: [] });
    return performance.now() - t0;
  } finally {
    agent.kill('SIGKILL');
    await exited;
  }
}

// One agent made through the window as a user makes it: the folder dialog
// (answered from the queue), the role picker, then "Create agent". Timed in
// the page from the click until the new agent is ready: its row is listed,
// the creation dialog shows it done and its composer takes input, measured at
// the next frame.
async function createInWindow(driver, dialogAnswers, folder, button) {
  queueDialogAnswers(dialogAnswers, folder);
  await (await waitFor(driver, byText('button', button))).click();
  await waitFor(driver, byText('button', 'Create agent'), 15000);
  const ms = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const rows = () => document.querySelectorAll('[data-testid=agent-row]').length;
    const before = rows();
    const ready = () => rows() > before && !!document.querySelector('[data-testid=creation-ready]')
      && !!document.querySelector('[data-testid=agent-view] textarea:not(:disabled)');
    const create = Array.from(document.querySelectorAll('button')).find((b) => b.textContent.trim() === 'Create agent');
    const giveUp = setTimeout(() => { observer.disconnect(); done(null); }, 25000);
    const observer = new MutationObserver(() => {
      if (!ready()) return;
      observer.disconnect();
      clearTimeout(giveUp);
      requestAnimationFrame(() => done(performance.now() - t0));
    });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const t0 = performance.now();
    create.click();`);
  if (ms === null) throw new Error('the new agent was not ready within 25 s');
  // The finished creation shows for a moment; the next one starts once it has gone.
  await waitInPage(driver, `() => !document.querySelector('[role=dialog]')`, 10000, 'the creation dialog stayed');
  return ms;
}

async function create() {
  const own = [];
  const made = { first: [], second: [] };
  for (let r = 0; r < ROUNDS; r++) {
    const { home, dirs, dialogAnswers } = agentHome('bench-create', { folders: ['one', 'two'] });
    writeSavedState(home, []);
    const app = await launch({ home, env: agentEnv({ dialogAnswers }) });
    try {
      // Each creation right after a start of the agent on its own, so both meet the same load.
      own.push(await agentOwnStart(dirs.one));
      made.first.push(await createInWindow(app.driver, dialogAnswers, dirs.one, 'Start Agent'));
      own.push(await agentOwnStart(dirs.two));
      made.second.push(await createInWindow(app.driver, dialogAnswers, dirs.two, 'New'));
    } finally {
      await app.stop();
      fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
    }
  }
  console.log(`create → agent ready, ${ROUNDS} runs, each creation after a start of the demo agent on its own ` +
    '(ms; medians [min-max]):');
  console.log(`  the agent's own start (spawn → session/new answered)   ${spread(own)}`);
  for (const [which, times] of Object.entries(made)) {
    const ownBefore = own.filter((_, i) => i % 2 === (which === 'first' ? 0 : 1));
    const extra = times.map((x, i) => x - ownBefore[i]);
    console.log(`  ${which} agent of a run: click → ready ${spread(times)}; beyond the agent's own start ` +
      `${spread(extra)} (pairwise); ratio ${fmt(median(times) / median(ownBefore), 2)}`);
  }
}

async function bridge(app) {
  const rounds = [];
  for (let r = 0; r < ROUNDS; r++) {
    const trips = await inPage(app.driver, async (ipc, n, group) => {
      for (let i = 0; i < 50; i++) await ipc.invoke('plugin:path|resolve_directory', { directory: 21 });
      // The page's clock is coarse (about 1 ms), so calls are timed in groups
      // of `group` sequential calls; each group gives its mean per call.
      const perCall = [];
      const t0 = performance.now();
      for (let g = 0; g < n / group; g++) {
        const s = performance.now();
        for (let i = 0; i < group; i++) await ipc.invoke('plugin:path|resolve_directory', { directory: 21 });
        perCall.push((performance.now() - s) / group);
      }
      return { perCall, total: performance.now() - t0 };
    }, ROUND_TRIPS, TRIP_GROUP);
    rounds.push(trips.value);
  }
  const medians = rounds.map((r) => median(r.perCall));
  const means = rounds.map((r) => r.total / ROUND_TRIPS);
  const p99 = rounds.map((r) => percentile(r.perCall, 99));
  console.log(`bridge round trips, ${ROUND_TRIPS} sequential calls of plugin:path|resolve_directory, ${ROUNDS} rounds:`);
  console.log(`  median ${fmt(median(medians), 3)} ms per call (rounds: ${medians.map((x) => fmt(x, 3)).join(' ')})`);
  console.log(`  mean ${fmt(median(means), 3)} ms; slowest groups (p99) ${fmt(median(p99), 3)} ms per call`);
}

async function events(app) {
  // Payload {"data":"xxx…","seq":N} of about EVENT_BYTES bytes.
  const padding = EVENT_BYTES - '{"data":"","seq":99999}'.length;
  const rounds = [];
  for (let r = 0; r < ROUNDS; r++) {
    const burst = await inPage(app.driver, async (ipc, n, pad) => {
      let got = 0;
      let inOrder = true;
      let frames = 0;
      let longestGap = 0;
      let last = performance.now();
      let counting = true;
      const frame = (t) => {
        frames++;
        longestGap = Math.max(longestGap, t - last);
        last = t;
        if (counting) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      let finish;
      const all = new Promise((res) => { finish = res; });
      const off = await ipc.listen('bench:event', (e) => {
        if (e.payload.seq !== got) inOrder = false;
        got++;
        if (got === n) finish(performance.now());
      });
      const t0 = performance.now();
      const emitted = await ipc.invoke('nalvo_test', { op: 'emit', event: 'bench:event', count: n, padding: pad });
      const tEnd = await Promise.race([all, new Promise((res) => setTimeout(() => res(null), 60000))]);
      counting = false;
      await off();
      return { got, inOrder, ms: tEnd === null ? null : tEnd - t0, emitSeconds: emitted.seconds, frames, longestGap };
    }, EVENTS, padding);
    rounds.push(burst.value);
    await sleep(200);
  }
  const rate = (b) => (b.ms ? b.got / (b.ms / 1000) : 0);
  console.log(`host events, ${EVENTS} of ${EVENT_BYTES} bytes from a worker thread, ${ROUNDS} rounds:`);
  console.log(`  delivered ${rounds.map((b) => b.got).join(' ')}; all in order: ${rounds.every((b) => b.inOrder)}`);
  console.log(`  median ${fmt(median(rounds.map(rate)))} events/s (rounds: ${rounds.map((b) => fmt(rate(b))).join(' ')})`);
  console.log(`  median ${fmt(median(rounds.map((b) => b.ms)))} ms to the last event; emitting took ` +
    `${fmt(median(rounds.map((b) => b.emitSeconds * 1000)))} ms on the worker`);
  console.log(`  page painted ${rounds.map((b) => b.frames).join(' ')} frames meanwhile; longest gap between ` +
    `frames ${fmt(median(rounds.map((b) => b.longestGap)))} ms (median of rounds)`);
}

// Peak resident memory of a process so far (KiB).
function peakKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB/m);
  return m ? Number(m[1]) : null;
}

// While a send to an agent that never reads is pending, how long other calls
// take; then how long killing that agent takes and when its exit arrives.
async function stuckSend(rounds) {
  const app = await launch();
  try {
    return (await inPage(app.driver, async (ipc, dir, bytes, n) => {
      const spawn = (script) => ipc.invoke('acp_spawn', { workspace: dir, program: 'sh', args: ['-c', script] });
      const stuck = await spawn('exec sleep 600');
      const other = await spawn('while read l; do echo "$l"; done');
      let exitAt = null;
      await ipc.listen('acp:exit', (e) => { if (e.payload.id === stuck) exitAt = performance.now(); });
      const pending = ipc.invoke('acp_send', { id: stuck, payload: 'x'.repeat(bytes) }).then(() => 'ok', (e) => e);
      // Calls reach the host in order: once this one is answered the big one
      // has been taken, and a moment later it waits on the full pipe.
      await ipc.invoke('plugin:path|resolve_directory', { directory: 21 });
      await new Promise((r) => setTimeout(r, 300));
      const time = async (f) => { const t = performance.now(); await f(); return performance.now() - t; };
      const took = { send: [], path: [], list: [] };
      for (let i = 0; i < n; i++) {
        took.send.push(await time(() => ipc.invoke('acp_send', { id: other, payload: `ping ${i}` })));
        took.path.push(await time(() => ipc.invoke('plugin:path|resolve_directory', { directory: 21 })));
        took.list.push(await time(() => ipc.invoke('read_directory', { path: dir })));
      }
      const t0 = performance.now();
      await ipc.invoke('acp_kill', { id: stuck });
      const kill = performance.now() - t0;
      const sent = await pending;
      while (exitAt === null && performance.now() - t0 < 5000) await new Promise((r) => setTimeout(r, 5));
      await ipc.invoke('acp_kill', { id: other });
      return { took, kill, exit: exitAt === null ? null : exitAt - t0, sent };
    }, app.home, STUCK_SEND_BYTES, rounds)).value;
  } finally {
    await app.stop();
  }
}

// The host's peak memory (growth over its peak before) while the page reads a
// BIG_BYTES file (of plain text, or of NUL bytes, six times that in JSON), and
// while an agent writes a BIG_BYTES line; how long a file read takes to be
// answered (or refused).
async function bigPayloads(binary) {
  const out = {};
  for (const kind of ['file answer', 'NUL file answer', 'agent line']) {
    const app = await launch({ binary });
    try {
      const pid = await appPid(app.driver);
      const file = path.join(app.home, 'big.txt');
      fs.writeFileSync(file, kind === 'NUL file answer' ? Buffer.alloc(BIG_BYTES) : 'x'.repeat(BIG_BYTES));
      const before = peakKiB(pid);
      const t0 = performance.now();
      const got = (await inPage(app.driver, async (ipc, k, f, dir, bytes) => {
        if (k.endsWith('file answer')) {
          return ipc.invoke('read_file_content', { path: f }).then((text) => text.length, (e) => `refused: ${e}`);
        }
        let length = 0;
        let done;
        const seen = new Promise((r) => { done = r; });
        await ipc.listen('acp:message', (e) => { length = e.payload.payload.length; done(); });
        const id = await ipc.invoke('acp_spawn', { workspace: dir, program: 'sh', args: ['-c', `cat ${f}; echo; read l`] });
        await Promise.race([seen, new Promise((r) => setTimeout(r, 30000))]);
        await ipc.invoke('acp_kill', { id });
        return length;
      }, kind, file, app.home, BIG_BYTES)).value;
      out[kind] = { got, ms: performance.now() - t0, growthMiB: (peakKiB(pid) - before) / 1024 };
    } finally {
      await app.stop();
    }
  }
  return out;
}

// This build, and the earlier one when given, for the faults section.
function faultBuilds() {
  const builds = [['this build', appPath]];
  if (beforePath) builds.push(['before', beforePath]);
  return builds;
}

async function faults() {
  const r = await stuckSend(ROUNDS);
  console.log(`while a ${STUCK_SEND_BYTES >> 20} MiB send to an agent that never reads is pending, ${ROUNDS} rounds ` +
    '(ms; medians, [min-max]):');
  const range = (xs) => `${fmt(median(xs), 1)} [${fmt(Math.min(...xs), 1)}-${fmt(Math.max(...xs), 1)}]`;
  console.log(`  another agent's acp_send ${range(r.took.send)}; plugin:path|resolve_directory ${range(r.took.path)}; ` +
    `read_directory ${range(r.took.list)}`);
  console.log(`  rounds in order: send ${r.took.send.map((x) => fmt(x)).join(' ')}; path ${r.took.path.map((x) => fmt(x)).join(' ')}; ` +
    `list ${r.took.list.map((x) => fmt(x)).join(' ')}`);
  console.log(`  acp_kill of the stuck agent answered in ${fmt(r.kill, 1)} ms; its acp:exit after ${fmt(r.exit, 1)} ms; ` +
    `the pending send answered ${JSON.stringify(r.sent)}`);
  const builds = faultBuilds();
  const peaks = Object.fromEntries(builds.map(([name]) => [name, {}]));
  const times = Object.fromEntries(builds.map(([name]) => [name, {}]));
  const outcomes = Object.fromEntries(builds.map(([name]) => [name, {}]));
  for (let i = 0; i < ROUNDS; i++) {
    for (const [name, binary] of builds) {
      for (const [kind, m] of Object.entries(await bigPayloads(binary))) {
        (peaks[name][kind] ??= []).push(m.growthMiB);
        if (kind.endsWith('file answer')) (times[name][kind] ??= []).push(m.ms);
        outcomes[name][kind] = m.got === BIG_BYTES ? 'answered whole' : String(m.got).slice(0, 110);
      }
    }
  }
  console.log(`host peak memory growth while a ${BIG_BYTES >> 20} MiB payload goes to the page, ${ROUNDS} launches ` +
    'each, alternated (MiB; medians, [min-max]):');
  for (const [name, kinds] of Object.entries(peaks))
    console.log(`  ${name.padEnd(12)}` + Object.entries(kinds).map(([k, xs]) => `${k} ${range(xs)}`).join('; '));
  console.log(`a ${BIG_BYTES >> 20} MiB file read by the page, from the call to its answer or refusal (ms; medians, [min-max]):`);
  for (const [name, kinds] of Object.entries(times)) {
    console.log(`  ${name.padEnd(12)}` + Object.entries(kinds).map(([k, xs]) => `${k} ${range(xs)}`).join('; '));
    for (const [k, outcome] of Object.entries(outcomes[name])) console.log(`  ${''.padEnd(12)}${k}: ${outcome}`);
  }
  await floodFaults(builds, ROUNDS);
}

// How long the window is held while the page sends a STUCK_SEND_BYTES call
// (to an agent id that does not exist: answered as soon as it is read) and
// while it reads a BIG_BYTES file: the page's longest gap between two frames,
// and the longest the host's main loop went without running a 5 ms timer
// (a test-build seam; "-" for a build without it).
async function stallsOnce(binary) {
  const app = await launch({ binary });
  try {
    await app.driver.manage().setTimeouts({ script: 600000 });
    const file = path.join(app.home, 'big.txt');
    fs.writeFileSync(file, 'abcdefghi\n'.repeat(BIG_BYTES / 10));
    await sleep(SETTLE_MS);
    const got = {
      'call': await heldWhile(app.driver, (ipc, bytes) => ipc.invoke('acp_send', { id: 'nobody', payload: 'x'.repeat(bytes) })
        .catch(() => null), STUCK_SEND_BYTES),
      'file answer': await heldWhile(app.driver, (ipc, f) => ipc.invoke('read_file_content', { path: f }).then(() => null), file),
    };
    // The base64 is made before the measure, as the page makes a dropped
    // file's (btoa of its bytes as characters: one flat string): only its
    // sending is timed.
    await inPage(app.driver, (ipc, b64Bytes) => {
      const chunks = [];
      const bytes = new Uint8Array(32768);
      for (let k = 0; k < (b64Bytes / 4) * 3 / bytes.length; k++) {
        for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + k) & 255;
        chunks.push(String.fromCharCode.apply(null, bytes));
      }
      window.__benchB64 = btoa(chunks.join(''));
    }, UPLOAD_B64_BYTES);
    got['upload call'] = await heldWhile(app.driver, (ipc) => ipc.invoke('save_upload', { name: 'bench.bin', b64: window.__benchB64 })
      .then((saved) => { window.__benchSaved = saved; return null; }));
    const saved = await inPage(app.driver, () => window.__benchSaved);
    if (typeof saved.value === 'string') fs.rmSync(saved.value, { force: true });
    // A script of the page posts millions of values to the host's handler
    // without the key, where it finds one.
    got['keyless post'] = await heldWhile(app.driver, async (ipc, count) => {
      const values = new Array(count).fill(7);
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nalvo;
      if (!handler) return 'no handler in the page';
      return handler.postMessage({ cmd: 'save_upload', bytes: values }).then(() => 'answered', () => 'refused by the host');
    }, KEYLESS_VALUES);
    return got;
  } finally {
    await app.stop();
  }
}

async function stalls() {
  const builds = [['this build', appPath]];
  if (beforePath) builds.push(['before', beforePath]);
  const got = Object.fromEntries(builds.map(([name]) => [name, {}]));
  for (let i = 0; i < ROUNDS; i++) {
    for (const [name, binary] of builds) {
      for (const [kind, { ms, frameGapMs, loopHoldMs, stallMs, result }] of Object.entries(await stallsOnce(binary))) {
        const m = (got[name][kind] ??= { ms: [], gap: [], hold: [], stall: [], outcomes: new Set() });
        if (kind === 'keyless post') m.outcomes.add(JSON.stringify(result.value ?? result.rejected));
        m.ms.push(ms);
        m.gap.push(frameGapMs);
        m.hold.push(loopHoldMs);
        m.stall.push(stallMs);
      }
    }
  }
  const range = (xs) => `${fmt(median(xs))} [${fmt(Math.min(...xs))}-${fmt(Math.max(...xs))}]`;
  console.log(`window held while the page sends a ${STUCK_SEND_BYTES >> 20} MiB call, reads a ${BIG_BYTES >> 20} MiB ` +
    `file, sends an upload's call of ${UPLOAD_B64_BYTES >> 20} MiB and posts ${KEYLESS_VALUES} values without the key, ` +
    `${ROUNDS} launches each, alternated (ms; medians, [min-max]; page event loop: how late a 10 ms timer ran at most):`);
  for (const [name, kinds] of Object.entries(got)) {
    for (const [kind, m] of Object.entries(kinds)) {
      const stall = m.stall.some((x) => x === null) ? '-' : range(m.stall);
      console.log(`  ${name.padEnd(12)}${kind.padEnd(13)} page event loop ${range(m.hold)}; page frame gap ${range(m.gap)}; ` +
        `host main loop ${stall}; answered in ${range(m.ms)}` +
        (m.outcomes.size > 0 ? `; ${[...m.outcomes].join(', ')}` : ''));
    }
  }
}

async function main() {
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`nalvo-workspace benchmark (${appPath}); load average ${load}`);
  if (ONLY.includes('startup')) await startup();
  if (ONLY.includes('phases')) await phases();
  if (ONLY.includes('create')) await create();
  if (ONLY.includes('bridge') || ONLY.includes('events')) {
    const app = await launch();
    try {
      if (ONLY.includes('bridge')) await bridge(app);
      if (ONLY.includes('events')) await events(app);
    } finally {
      await app.stop();
    }
  }
  if (ONLY.some((s) => s === 'chat' || s.startsWith('chat-'))) await chat(ONLY, ROUNDS, referencePath, beforePath);
  if (ONLY.includes('faults')) await faults();
  else if (ONLY.includes('faults-flood')) await floodFaults(faultBuilds(), ROUNDS, { floodOnly: true });
  if (ONLY.includes('stalls')) await stalls();
  if (ONLY.includes('saves')) await saves(ROUNDS, beforePath);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
