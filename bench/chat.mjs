// The chat's benchmark scenarios, each alternated with its reference in one
// run (medians, [min-max], and the ratio of the medians):
//   chat-agents     8 agents streaming Markdown at 20 chunks/s each, one of them
//                   on screen, while keys are typed: frame rate, key-to-paint
//                   p95, event-loop lag p95, longest frame; reference: a bare
//                   window with a text area, keys typed the same way
//   chat-markdown   the same with the 8 replies streaming at 100 words/s
//   chat-offscreen  8 agents streaming while another agent, idle, is on screen:
//                   the share of wall time the web process's main thread is on
//                   a CPU, with chats of 10 and of 5,000 items behind the
//                   streams; reference: the same window with nothing streaming
//   chat-scroll     a chat of 50 items scrolled 60 px a frame and one page a
//                   frame; reference: the window's own rows, harvested from it,
//                   as static HTML in a bare window, on a list of the same size
//   chat-open       open a chat of 50 and of 5,000 items; reference: the
//                   harvested rows of the same chat loaded as a static page
//   chat-stream     one long Markdown reply streaming at 100 words/s
//   chat-memory     all the application's processes with a 5,000-item chat
//                   open, and after scrolling through it
//   chat-drop       a file of 10 and of 60 MiB without a path dropped on the
//                   chat: the longest the page's event loop is held (the 10 ms
//                   timer probe) and the frames, the time until the file is
//                   attached, and the web process's and the host's peak memory;
//                   and the upload's bridge call alone (save_upload of the
//                   same base64 text): how long joining that text from its
//                   pieces, the JSON text of its arguments and the call's
//                   synchronous start take, and the longest hold while it
//                   runs; reference: the build before (NALVO_BEFORE)
//   chat-working    the CPU time of a window with one agent working on screen
//                   and nothing arriving (its status dot is all that moves),
//                   and with one agent running a long tool call (its card's
//                   spinner moves too), against the same window with nothing
//                   working; and of 8 and of 32 agents streaming off screen
// Keys are typed with xdotool into the focused window, as a user types them;
// a key's time runs from its event to the second animation frame after it,
// the first frame that starts after the one that drew the key has been
// painted.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { appPath, appPid, freshHome, launch, repoRoot, sleep, webProcessesOf } from '../e2e/lib/app.js';
import { By, Key, agentEnv, agentRecord, signIn, writeSavedState } from '../e2e/lib/agents.js';
import { seedChat } from '../e2e/lib/chatSeed.js';
import { hostMemory } from '../e2e/lib/floods.js';

const OPEN_SIZES = [50, 5000];
const SCROLL_SIZES = [50];
const SCROLL_MS = 3000;
/** Scroll steps: pixels a frame, or "page" for the list's own height a frame. */
const SCROLL_STEPS = [['60 px a frame', 60], ['one page a frame', 'page']];
const STREAM_MS = 8000;
const KEYS = 'thequickbrownfoxjumpsoverthelazydog';
const KEY_DELAY_MS = 150;
const AGENTS = 8;
/** The demo agent's pause between chunks: 50 ms is 20 chunks a second, 10 ms is 100 words a second. */
const SLOW_CHUNK_MS = 50;
const FAST_CHUNK_MS = 10;
/** The event-loop probe: a timer due every LAG_PROBE_MS, how late it runs. */
const LAG_PROBE_MS = 10;
/** Wall time over which the off-screen section counts CPU time, after the streams settle. */
const BUSY_MS = 5000;
const BUSY_SETTLE_MS = 1500;
const OFFSCREEN_SIZES = [10, 5000];
const OFFSCREEN_CHUNK_MS = [SLOW_CHUNK_MS, FAST_CHUNK_MS];
/** The demo agent's pause between chunks for an agent that works without a word arriving: longer than a run. */
const SILENT_CHUNK_MS = 600000;
/** How many agents stream at once in the working section. */
const WORKING_COUNTS = [8, 32];
/** Sizes of the files dropped on the chat, in MiB. */
const DROP_SIZES_MIB = [10, 60];
/** How long a dropped file may take to attach before the round counts it as never attached. */
const DROP_LIMIT_MS = 120000;
/** Words in each streamed reply: more than the slowest setup and the measure take at 100 words/s. */
const REPLY_WORDS = 4000;

const perSecond = (chunkMs) => Math.round(1000 / chunkMs);

// ---------------------------------------------------------------------------
// Measuring inside a page. These functions run in the app's page (through the
// driver) and in the reference pages (inlined) alike.

/** Frames painted while `ms` pass, and the gaps between them. */
function framesFor(ms) {
  return new Promise((resolve) => {
    const gaps = [];
    let last = null;
    const t0 = performance.now();
    const frame = (t) => {
      if (last !== null) gaps.push(t - last);
      last = t;
      if (t - t0 < ms) requestAnimationFrame(frame);
      else resolve({ fps: (gaps.length * 1000) / (t - t0), gaps });
    };
    requestAnimationFrame(frame);
  });
}

/**
 * Scrolls `el` by `step` px each frame ("page": its own height) for `ms`, up
 * from where it is and bouncing at either end; answers the frame rate.
 */
function scrollFor(el, step, ms) {
  return new Promise((resolve) => {
    let frames = 0;
    let dir = -1;
    const t0 = performance.now();
    const frame = (t) => {
      frames++;
      const max = el.scrollHeight - el.clientHeight;
      if ((dir < 0 && el.scrollTop <= 0) || (dir > 0 && el.scrollTop >= max - 1)) dir = -dir;
      el.scrollTop += dir * (step === 'page' ? el.clientHeight : step);
      if (t - t0 < ms) requestAnimationFrame(frame);
      else resolve((frames * 1000) / (t - t0));
    };
    requestAnimationFrame(frame);
  });
}

/**
 * From now on, records each key's time from its event to the second animation
 * frame after it: the frame that follows the one drawing the key, so the key's
 * frame has been painted.
 */
function watchKeys() {
  window.__keyToPaint = [];
  document.addEventListener('keydown', (e) => {
    const t = e.timeStamp;
    requestAnimationFrame(() => requestAnimationFrame(() => window.__keyToPaint.push(performance.now() - t)));
  }, true);
}

/** Time from now until the first frame after `ready()` holds has been painted. */
function untilPainted(ready) {
  return new Promise((resolve) => {
    const t0 = performance.now();
    const check = () => {
      if (ready()) requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
      else requestAnimationFrame(check);
    };
    check();
  });
}

/**
 * For `ms`: the frame rate, the longest gap between two frames, each typed
 * key's time to paint, and how late a timer due every `lagEveryMs` ran (the
 * event loop's lag: a key waits as long behind the task in the way).
 */
function streamingMeasure(ms, lagEveryMs) {
  watchKeys();
  const lag = [];
  let probing = true;
  const probe = () => {
    const due = performance.now() + lagEveryMs;
    setTimeout(() => {
      lag.push(performance.now() - due);
      if (probing) probe();
    }, lagEveryMs);
  };
  probe();
  return framesFor(ms).then(({ fps, gaps }) => {
    probing = false;
    return { fps, longestFrame: Math.max(...gaps), keyToPaint: window.__keyToPaint, lag };
  });
}

/** The functions above, as source to define them in a page. */
const PAGE_FUNCTIONS = `const framesFor = ${framesFor}; const scrollFor = ${scrollFor}; const watchKeys = ${watchKeys};
  const untilPainted = ${untilPainted}; const streamingMeasure = ${streamingMeasure}; const probedWhile = ${probedWhile};`;

// ---------------------------------------------------------------------------
// Statistics and printing.

function percentile(xs, p) {
  const s = [...xs].filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
}
const median = (xs) => percentile(xs, 50);
const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : '-');
function cell(xs, digits) {
  const v = xs.filter(Number.isFinite);
  return v.length === 0 ? '-' : `${fmt(median(v), digits)} [${fmt(Math.min(...v), digits)}-${fmt(Math.max(...v), digits)}]`;
}

/**
 * A table of medians [min-max], one column for each measure of `got` (label →
 * the rounds' results); each row is [title, pick a figure from a result,
 * digits] ("-" where a column has no such figure). The ratio is the median of column
 * `ratio[0]` over that of `ratio[1]` (by default the first over the last).
 */
function printTable(title, got, rows, { ratio = [0, got.size - 1] } = {}) {
  const columns = [...got.keys()];
  const widths = columns.map((c) => Math.max(24, c.length + 2));
  const first = Math.max(34, ...rows.map(([label]) => label.length + 1));
  console.log(title);
  console.log(`  ${''.padEnd(first)}${columns.map((c, k) => c.padStart(widths[k])).join('')}${'ratio'.padStart(9)}`);
  for (const [label, pick, digits] of rows) {
    const series = [...got.values()].map((rs) => rs.map(pick));
    const r = series.length > 1 ? median(series[ratio[0]]) / median(series[ratio[1]]) : NaN;
    console.log(`  ${label.padEnd(first)}${series.map((xs, k) => cell(xs, digits).padStart(widths[k])).join('')}${fmt(r, 2).padStart(9)}`);
  }
}

const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/**
 * Runs `rounds` rounds of the measures in `runs` ([label, fn] pairs), in turn
 * and in the other order every second round, so that each meets the same
 * machine load as the others; answers label → the rounds' results.
 */
async function alternated(rounds, runs) {
  const out = new Map(runs.map(([label]) => [label, []]));
  for (let i = 0; i < rounds; i++) {
    for (const [label, run] of i % 2 === 0 ? runs : [...runs].reverse()) out.get(label).push(await run(i));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Processes: memory as the start-up benchmark counts it, CPU time of threads.

function pssMiB(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
}

function treeOf(root) {
  const children = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${e}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(e));
    } catch { /* gone */ }
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) ?? []));
  return out;
}

function commOf(pid) {
  try {
    const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    if (name.startsWith('WebKitWebProc')) return 'web';
    if (name.startsWith('WebKitNetwork')) return 'network';
    return name === 'node' ? 'agent' : 'host';
  } catch {
    return 'gone';
  }
}

/** A process's pages that no other process maps (MiB): unlike its proportional share, not moved by other programs running. */
function privateMiB(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kB = (name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))?.[1] ?? 0);
    return (kB('Private_Clean') + kB('Private_Dirty')) / 1024;
  } catch {
    return 0;
  }
}

/** Memory of the process tree under `root`, in MiB: the total and by kind of process, and the web process's private pages. */
function treeMiB(root) {
  const parts = { total: 0, host: 0, web: 0, network: 0, agent: 0, webPrivate: 0 };
  for (const pid of treeOf(root)) {
    const kind = commOf(pid);
    const mib = pssMiB(pid);
    parts.total += mib;
    if (kind in parts) parts[kind] += mib;
    if (kind === 'web') parts.webPrivate += privateMiB(pid);
  }
  return parts;
}

const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;

/** CPU time (user and system, ms) of a process's thread (`tid` = `pid`: its main thread), or of all its threads. */
function cpuMs(pid, tid = null) {
  const stat = fs.readFileSync(tid === null ? `/proc/${pid}/stat` : `/proc/${pid}/task/${tid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // Fields 14 and 15 of stat(5), counted from the state, the third.
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / CLOCK_TICKS;
}

// ---------------------------------------------------------------------------
// The application, seeded through its saved state.

/** A home whose saved state holds `counts.length` demo agents, agent i with a chat of counts[i] items. */
function seededHome(counts, activeIndex = 0) {
  const home = signIn(freshHome('bench-chat'));
  const agents = [];
  const messages = {};
  counts.forEach((count, i) => {
    const folder = path.join(home, `proj${i}`);
    fs.mkdirSync(folder);
    const id = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    agents.push(agentRecord({ id, name: `Agent ${i}`, sessionId: `bench-${i}`, workspace: folder, workspaces: [folder] }));
    if (count > 0) messages[id] = seedChat(count, folder);
  });
  writeSavedState(home, agents, messages);
  const state = JSON.parse(fs.readFileSync(path.join(home, '.local/share/com.nalvo.workspace/state.json'), 'utf8'));
  state.state.activeAgentId = agents[activeIndex].id;
  fs.writeFileSync(path.join(home, '.local/share/com.nalvo.workspace/state.json'), JSON.stringify(state));
  return { home, agents };
}

const COMPOSER_READY = "const t = document.querySelector('[data-testid=agent-view] textarea'); return !!t && !t.disabled";

/** Launches `binary` (this build by default) on a seeded home; waits until the open agent's composer takes input. */
async function launchSeeded(counts, activeIndex, { delayMs = FAST_CHUNK_MS, binary = appPath } = {}) {
  const { home, agents } = seededHome(counts, activeIndex);
  const app = await launch({ home, env: agentEnv({ delayMs }), binary });
  await app.driver.wait(async () => app.driver.executeScript(COMPOSER_READY), 60000);
  return { app, agents, home };
}

async function stopApp(app, home) {
  await app.stop();
  fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
}

/** Runs a page-side function (given as source) with arguments in the app's page. */
async function inApp(driver, fnSource, ...args) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
    ${PAGE_FUNCTIONS}
    Promise.resolve().then(() => (${fnSource})(...args)).then(done, (e) => done({ error: String(e) }));`, ...args);
}

/** Opens agent `id`'s chat and waits until its composer takes input. */
async function selectAgent(driver, id) {
  await (await driver.findElement(By.css(`[data-testid=agent-row][data-agent-id="${id}"]`))).click();
  await driver.wait(async () => driver.executeScript(`return document.querySelector('[data-testid=agent-row][data-agent-id="${id}"]')
    ?.getAttribute('data-active') === 'true' && (() => { ${COMPOSER_READY}; })()`), 60000);
}

/** Puts `text` in the open agent's composer and sends it. */
async function sendPrompt(driver, text) {
  const box = await driver.findElement(By.css('[data-testid=agent-view] textarea'));
  await driver.executeScript(`const box = arguments[0];
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, arguments[1]);
    box.dispatchEvent(new Event('input', { bubbles: true }));`, box, text);
  await box.sendKeys(Key.ENTER);
}

/** How many of the agents `ids` show a running or thinking status in the agent list. */
async function streamingCount(driver, ids) {
  return driver.executeScript(`return arguments[0].filter((id) => {
      const dot = document.querySelector('[data-testid=agent-row][data-agent-id="' + id + '"] [data-testid=row-status]');
      return !!dot && /bg-chart-/.test(dot.className);
    }).length`, ids);
}

/** Types the benchmark's keys into whatever has the focus in the window of process `pid`. */
function typeKeys(pid) {
  const ids = execFileSync('xdotool', ['search', '--sync', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' })
    .trim().split('\n');
  const win = ids[ids.length - 1];
  execFileSync('xdotool', ['windowfocus', '--sync', win], { stdio: 'ignore' });
  execFileSync('xdotool', ['type', '--delay', String(KEY_DELAY_MS), KEYS], { stdio: 'ignore' });
}

/** A long Markdown reply of about `words` words. */
function longMarkdown(words) {
  const parts = [];
  let n = 0;
  for (let i = 0; n < words; i++) {
    const item = seedChat(10, '/w/proj')[i % 2 === 0 ? 2 : 6].text.replace(/Step \d+/, `Step ${i}`);
    parts.push(item);
    n += item.split(/\s+/).length;
  }
  return parts.join('\n\n');
}

// ---------------------------------------------------------------------------
// The references: a bare WebKitGTK window showing a page served from here.
// The page measures itself and posts what it found.

/**
 * A reference page: `body` under the given style sheet and classes, running
 * `measure` (a function source, with the measuring functions in scope) once
 * loaded and posting what it answers.
 */
function referencePage({ css, htmlClass = '', bodyClass = '', body, measure }) {
  const attr = (s) => String(s).replace(/&/g, '&amp;').replace(/"/g, '&quot;');
  return `<!doctype html><html lang="en" class="${attr(htmlClass)}"><head><meta charset="utf-8"><title>reference chat</title>
<style>${css.replace(/<\/style/gi, '<\\/style')}</style></head>
<body class="${attr(bodyClass)}">
${body}
<script>
${PAGE_FUNCTIONS}
window.addEventListener('load', async () => {
  const result = await (${measure})();
  await fetch('/result', { method: 'POST', body: JSON.stringify(result) });
});
</script></body></html>`;
}

/** Serves reference pages; `show(html)` shows one in a bare window and answers what the page posted. */
async function referenceServer(referencePath) {
  let page = '';
  let settle = null;
  const server = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/result') {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { res.end('ok'); settle?.(JSON.parse(body)); });
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(page);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}/`;
  return {
    async show(html, whileShown = async () => {}) {
      page = html;
      const home = freshHome('bench-ref');
      const result = new Promise((r) => { settle = r; });
      const proc = spawn(referencePath, [], {
        env: { ...process.env, HOME: home, NALVO_REFERENCE_URL: url, WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
        stdio: 'ignore',
      });
      let timer;
      try {
        const during = whileShown(proc.pid);
        const late = new Promise((_, reject) => {
          timer = setTimeout(() => reject(new Error('the reference page never answered')), 120000);
        });
        const value = await Promise.race([result, late]);
        await during;
        return value;
      } finally {
        // A pending time-out would keep the benchmark from ending for minutes.
        clearTimeout(timer);
        proc.kill('SIGTERM');
        await new Promise((r) => proc.on('exit', r));
        fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
      }
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

/** The built page's style sheet. */
function pageCss() {
  const dir = path.join(repoRoot, 'dist/assets');
  return fs.readdirSync(dir).filter((f) => f.endsWith('.css')).sort()
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('\n');
}

/** The bare window with a text area that takes the typed keys. */
function keysReference() {
  return referencePage({
    css: pageCss(),
    body: `<div style="height:100vh;display:flex;flex-direction:column">
<div class="min-h-0 flex-1"></div>
<textarea rows="2" class="m-4 rounded-xl border border-border bg-transparent px-3 py-2 text-sm"></textarea></div>`,
    measure: `async () => { document.querySelector('textarea').focus(); return streamingMeasure(${STREAM_MS}, ${LAG_PROBE_MS}); }`,
  });
}

// ---------------------------------------------------------------------------
// The window's own rows as static HTML.

/**
 * Opens a chat of `count` items in the window and takes what it draws: every
 * row's rendered markup (the list draws only rows near the viewport, so the
 * list is walked a page at a time from the top), the page's style sheets and
 * the classes on its root, and the list's place, size and content height.
 */
async function harvestRows(count) {
  const { app, home } = await launchSeeded([count], 0);
  try {
    await sleep(1500);
    await app.driver.manage().setTimeouts({ script: 600000 });
    const got = await inApp(app.driver, `async () => {
      const list = document.querySelector('[data-testid=chat-list]');
      const frames = (n) => new Promise((resolve) => {
        const frame = () => (--n <= 0 ? resolve() : requestAnimationFrame(frame));
        requestAnimationFrame(frame);
      });
      const rows = new Map();
      const take = () => {
        const top = list.getBoundingClientRect().top - list.scrollTop;
        for (const row of list.querySelectorAll('[data-chat-item]')) {
          const box = row.getBoundingClientRect();
          rows.set(row.getAttribute('data-chat-item'),
            { index: Number(row.getAttribute('data-index')), html: row.innerHTML, height: box.height, top: box.top - top });
        }
      };
      list.scrollTop = 0;
      await frames(3);
      take();
      for (let guard = 0; list.scrollTop < list.scrollHeight - list.clientHeight - 1 && guard < 100000; guard++) {
        list.scrollTop += list.clientHeight;
        await frames(3);
        take();
      }
      // Back at the end, where the chat opens, with every row measured.
      list.scrollTop = list.scrollHeight;
      await frames(3);
      const box = list.getBoundingClientRect();
      const sorted = Array.from(rows.values()).sort((a, b) => a.index - b.index);
      const gaps = sorted.slice(1).map((r, k) => r.top - sorted[k].top - sorted[k].height).sort((a, b) => a - b);
      // The sheets' own text: WebKit's serialisation of parsed rules loses
      // longhands of a shorthand given with var() (the code blocks' borders).
      const css = (await Promise.all(Array.from(document.styleSheets).map(async (sheet) =>
        (sheet.href ? (await fetch(sheet.href)).text() : sheet.ownerNode?.textContent ?? '')))).join('\\n');
      return {
        css,
        htmlClass: document.documentElement.className,
        bodyClass: document.body.className,
        list: { className: list.className, left: box.left, top: box.top, width: box.width, height: box.height,
                scrollHeight: list.scrollHeight },
        contentClass: list.firstElementChild.className,
        // Above the first row, and between two rows (the median: the list
        // rounds each row's place to a pixel).
        firstTop: Math.round(sorted[0].top),
        gap: Math.round(gaps[Math.floor(gaps.length / 2)] ?? 0),
        rows: sorted.map((r) => r.html),
        heights: sorted.map((r) => r.height),
      };
    }`);
    if (got.error) throw new Error(`harvesting the rows failed: ${got.error}`);
    if (got.rows.length !== count) throw new Error(`harvested ${got.rows.length} rows of ${count}`);
    return got;
  } finally {
    await stopApp(app, home);
  }
}

const harvested = new Map();
async function harvestOnce(count) {
  if (!harvested.has(count)) harvested.set(count, await harvestRows(count));
  return harvested.get(count);
}

/**
 * The harvested rows in a list of the window's size and place, the rows in the
 * flow with the window's space above the first and between two, so the
 * content is as high as the window's.
 */
function staticRowsPage(h, measure) {
  const { list } = h;
  return referencePage({
    css: h.css,
    htmlClass: h.htmlClass,
    bodyClass: h.bodyClass,
    body: `<div id="list" class="${list.className}" style="position:absolute;left:${list.left}px;top:${list.top}px;`
      + `width:${list.width}px;height:${list.height}px"><div class="${h.contentClass}">`
      + `<div style="display:flex;flex-direction:column;gap:${h.gap}px;padding-top:${h.firstTop}px">`
      + h.rows.map((html, i) => `<div data-chat-item="seed-${i}">${html}</div>`).join('\n')
      + '</div></div></div>',
    measure,
  });
}

// ---------------------------------------------------------------------------
// Scenarios. Each takes the builds to alternate ([label, executable]: this one
// and, when given, an earlier one) and the reference server (null: none).

/** Scrolls `el` from its end for each step in turn; answers fps by step. */
function scrollSteps(el, steps, ms) {
  return steps.reduce((p, step) => p.then(async (out) => {
    el.scrollTop = el.scrollHeight;
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    out[step] = await scrollFor(el, step, ms);
    return out;
  }), Promise.resolve({}));
}

async function appScroll(count, steps, binary) {
  const { app, home } = await launchSeeded([count], 0, { binary });
  try {
    await sleep(1500);
    return await inApp(app.driver, `(steps, ms) => { const scrollSteps = ${scrollSteps};
      const el = document.querySelector('[data-testid=chat-list]');
      const rows = el.querySelectorAll('[data-chat-item]').length;
      return scrollSteps(el, steps, ms).then((fps) => ({ fps, scrollHeight: el.scrollHeight, height: el.clientHeight, rows })); }`,
    steps, SCROLL_MS);
  } finally {
    await stopApp(app, home);
  }
}

async function chatScroll(rounds, builds, reference) {
  for (const count of SCROLL_SIZES) {
    const h = await harvestOnce(count);
    // Both steps in one launch, the first of them taking turns.
    const stepsOf = (i) => (i % 2 === 0 ? SCROLL_STEPS : [...SCROLL_STEPS].reverse()).map(([, s]) => s);
    const runs = builds.map(([label, binary]) => [label, (i) => appScroll(count, stepsOf(i), binary)]);
    if (reference) {
      runs.push(['its rows, static', (i) => reference.show(staticRowsPage(h, `async () => { await untilPainted(() => true);
        const scrollSteps = ${scrollSteps}; const el = document.getElementById('list');
        const heights = Array.from(el.querySelectorAll('[data-chat-item]')).map((row) => row.getBoundingClientRect().height);
        const fps = await scrollSteps(el, ${JSON.stringify(stepsOf(i))}, ${SCROLL_MS});
        return { fps, scrollHeight: el.scrollHeight, height: el.clientHeight, heights, rows: heights.length }; }`))]);
    }
    const got = await alternated(rounds, runs);
    // The static rows must be drawn as the window drew them.
    for (const r of got.get('its rows, static') ?? []) {
      const off = r.heights.filter((x, k) => Math.abs(x - h.heights[k]) > 0.5).length;
      if (off > 0) console.log(`  (${off} of the ${count} static rows are drawn at another height than in the window)`);
    }
    printTable(`scroll a chat of ${count} items, list ${fmt(h.list.width)}×${fmt(h.list.height)} px, ${rounds} rounds alternated `
      + '(medians [min-max]):', got, [
      ...SCROLL_STEPS.map(([label, step]) => [`${label} (fps)`, (r) => r.fps[step], 1]),
      ['content height (px)', (r) => r.scrollHeight, 0],
      ['list height (px)', (r) => r.height, 0],
      ['rows in the document as it starts', (r) => r.rows, 0],
    ]);
  }
}

/** Opens a chat of `count` items (from another agent's empty chat); answers the time until its last item is painted. */
async function appOpen(count, binary) {
  const { app, agents, home } = await launchSeeded([0, count], 0, { binary });
  try {
    await sleep(1500);
    const { driver } = app;
    const row = await driver.findElement(By.css(`[data-testid=agent-row][data-agent-id="${agents[1].id}"]`));
    return await inApp(driver, `(row, last) => { const t0 = performance.now(); row.click();
      return untilPainted(() => !!document.querySelector('[data-chat-item="' + last + '"]')).then(() => performance.now() - t0); }`,
    row, `seed-${count - 1}`);
  } finally {
    await stopApp(app, home);
  }
}

async function chatOpen(rounds, builds, reference) {
  for (const count of OPEN_SIZES) {
    const runs = builds.map(([label, binary]) => [label, () => appOpen(count, binary)]);
    if (reference) {
      // From the navigation's start to the first frame painted after the load.
      const html = staticRowsPage(await harvestOnce(count), 'async () => { await untilPainted(() => true); return performance.now(); }');
      runs.push(['its rows, static page', () => reference.show(html)]);
    }
    const got = await alternated(rounds, runs);
    printTable(`open a chat of ${count} items, ${rounds} rounds alternated (medians [min-max]):`, got, [['open (ms)', (r) => r, 0]]);
  }
}

/** While the open chat streams, counts frames, probes the event loop and times typed keys. */
async function streamingFigures(app) {
  const { driver } = app;
  const pid = await appPid(driver);
  await (await driver.findElement(By.css('[data-testid=agent-view] textarea'))).click();
  // The agents' messages reaching the page are counted too: the streams really ran at their rate.
  const running = inApp(driver, `async (ms, every) => {
    let messages = 0;
    const off = await window.__NALVO_IPC__.listen('acp:message', () => { messages++; });
    const t0 = performance.now();
    const got = await streamingMeasure(ms, every);
    const messagesPerS = (messages * 1000) / (performance.now() - t0);
    await off();
    return { ...got, messagesPerS };
  }`, STREAM_MS, LAG_PROBE_MS);
  await sleep(300);
  typeKeys(pid);
  return running;
}

/** 8 agents streaming the long reply, one chunk every `chunkMs`; the first of them on screen. */
async function appAgents(chunkMs, binary) {
  const { app, agents, home } = await launchSeeded(Array(AGENTS).fill(50), 0, { delayMs: chunkMs, binary });
  try {
    const text = longMarkdown(REPLY_WORDS);
    for (let i = AGENTS - 1; i >= 0; i--) {
      await selectAgent(app.driver, agents[i].id);
      await sendPrompt(app.driver, text);
    }
    await sleep(1000);
    const figures = await streamingFigures(app);
    return { ...figures, streaming: await streamingCount(app.driver, agents.map((a) => a.id)) };
  } finally {
    await stopApp(app, home);
  }
}

/** Keys typed into the bare window's text area, measured as in the window. */
function keysRun(reference) {
  const html = keysReference();
  return ['bare window', () => reference.show(html, async (pid) => { await sleep(1500); typeKeys(pid); })];
}

const STREAMING_ROWS = [
  ['frame rate (fps)', (r) => r.fps, 1],
  ['key-to-paint p95 (ms)', (r) => percentile(r.keyToPaint, 95), 0],
  ['event-loop lag p95 (ms)', (r) => percentile(r.lag, 95), 0],
  ['longest frame (ms)', (r) => r.longestFrame, 0],
  ['keys seen', (r) => r.keyToPaint.length, 0],
];

async function chatAgents(rounds, builds, reference, chunkMs, what) {
  const runs = builds.map(([label, binary]) => [label, () => appAgents(chunkMs, binary)]);
  if (reference) runs.push(keysRun(reference));
  const got = await alternated(rounds, runs);
  printTable(`${AGENTS} agents streaming ${what}, one on screen, typing ${KEYS.length} keys, ${rounds} rounds alternated:`, got, [
    ...STREAMING_ROWS,
    // Figures of the application's windows only.
    ['agent messages received (/s)', (r) => r.messagesPerS ?? NaN, 0],
    ['agents still streaming at the end', (r) => r.streaming ?? NaN, 0],
  ]);
}

/**
 * 8 agents with chats of `size` items streaming (one chunk every `chunkMs`;
 * null: nothing sent) while a ninth, idle, is on screen: the CPU time of the
 * web process's main thread (and of all its threads, and of the window's
 * main thread) over BUSY_MS of wall time. Nothing of the benchmark runs in
 * the page meanwhile.
 */
async function appOffscreen(size, chunkMs, binary, { count = AGENTS, still = false } = {}) {
  const { app, agents, home } = await launchSeeded([...Array(count).fill(size), 10], count,
    { delayMs: chunkMs ?? FAST_CHUNK_MS, binary });
  try {
    const { driver } = app;
    if (still) await stopAnimations(driver);
    const text = longMarkdown(REPLY_WORDS);
    // Every chat is opened once in both cases, so the idle window has been through the same.
    for (let i = 0; i < count; i++) {
      await selectAgent(driver, agents[i].id);
      if (chunkMs !== null) await sendPrompt(driver, text);
    }
    await selectAgent(driver, agents[count].id);
    await sleep(BUSY_SETTLE_MS);
    const shares = await cpuShares(driver, BUSY_MS);
    return {
      ...shares, streaming: await streamingCount(driver, agents.slice(0, count).map((x) => x.id)), moving: await runningAnimations(driver),
    };
  } finally {
    await stopApp(app, home);
  }
}

/**
 * The share of `ms` of wall time (%) that the window's processes spend on a
 * CPU: the web process (main thread, all threads) and the window process
 * (main thread, all threads). Nothing of the benchmark runs in the page
 * meanwhile.
 */
async function cpuShares(driver, ms) {
  const host = await appPid(driver);
  const web = treeOf(host).find((pid) => commOf(pid) === 'web');
  const sample = () => ({
    t: performance.now(), webMain: cpuMs(web, web), web: cpuMs(web), hostMain: cpuMs(host, host), host: cpuMs(host),
  });
  const a = sample();
  await sleep(ms);
  const b = sample();
  const share = (k) => (100 * (b[k] - a[k])) / (b.t - a.t);
  return { webMain: share('webMain'), web: share('web'), hostMain: share('hostMain'), host: share('host') };
}

async function chatOffscreen(rounds, builds) {
  const [small, large] = OFFSCREEN_SIZES;
  for (const chunkMs of OFFSCREEN_CHUNK_MS) {
    const runs = [];
    for (const [label, binary] of builds) {
      const name = builds.length > 1 ? `${label}, ` : '';
      for (const size of OFFSCREEN_SIZES) runs.push([`${name}${size} items`, () => appOffscreen(size, chunkMs, binary)]);
    }
    runs.push(['idle window', () => appOffscreen(small, null, builds[0][1])]);
    const got = await alternated(rounds, runs);
    printTable(`${AGENTS} agents with chats of ${small} or ${large} items streaming at ${perSecond(chunkMs)} chunks/s each off `
      + `screen, another agent idle on screen: CPU time over ${BUSY_MS / 1000} s of wall time (%), ${rounds} rounds alternated; `
      + `the ratio is ${large} items over ${small}:`, got, [
      ['web process, main thread', (r) => r.webMain, 1],
      ['web process, all threads', (r) => r.web, 1],
      ['window process, main thread', (r) => r.hostMain, 1],
      ['agents streaming at the end', (r) => r.streaming, 0],
    ], { ratio: [1, 0] });
  }
}

/**
 * A window with one agent and its chat on screen, the agent working on
 * `prompt` (the demo agent waits longer than the run between chunks, so
 * nothing arrives meanwhile): a question answered slowly leaves its status
 * dot moving, a tool call ("/tool") its card's spinner too. With no prompt:
 * the same window, idle. The composer has the focus in every case, as after
 * sending: its caret blinks.
 */
async function appWorking(prompt, binary, { still = false } = {}) {
  const { app, agents, home } = await launchSeeded([10], 0, { delayMs: SILENT_CHUNK_MS, binary });
  try {
    const { driver } = app;
    if (still) await stopAnimations(driver);
    if (prompt) {
      await sendPrompt(driver, prompt);
      await driver.wait(async () => (await streamingCount(driver, [agents[0].id])) === 1, 20000);
    } else {
      await (await driver.findElement(By.css('[data-testid=agent-view] textarea'))).click();
    }
    await sleep(BUSY_SETTLE_MS);
    const shares = await cpuShares(driver, BUSY_MS);
    return { ...shares, working: await streamingCount(driver, [agents[0].id]), moving: await runningAnimations(driver) };
  } finally {
    await stopApp(app, home);
  }
}

/** A style sheet that stops every animation of the page: what the rest costs. */
const stopAnimations = (driver) => driver.executeScript(`const s = document.createElement('style');
  s.textContent = '*, *::before, *::after { animation: none !important; }';
  document.head.appendChild(s);`);

/** How many animations run in the page (status dots, spinners). */
const runningAnimations = (driver) =>
  driver.executeScript('return document.getAnimations().filter((a) => a.playState === "running").length');

const CPU_ROWS = [
  ['web process, all threads', (r) => r.web, 1],
  ['web process, main thread', (r) => r.webMain, 1],
  ['window process, all threads', (r) => r.host, 1],
  ['window process, main thread', (r) => r.hostMain, 1],
];

async function chatWorking(rounds, builds) {
  const runs = [];
  for (const [what, prompt] of [['answer', 'a question answered slowly'], ['tool call', '/tool make build']]) {
    for (const [label, binary] of builds) {
      runs.push([builds.length > 1 ? `${label}, ${what}` : what, () => appWorking(prompt, binary)]);
    }
  }
  runs.push(['tool call, no animation', () => appWorking('/tool make build', builds[0][1], { still: true })]);
  runs.push(['nothing working', () => appWorking(null, builds[0][1])]);
  const got = await alternated(rounds, runs);
  printTable(`a window with one agent working on screen, nothing arriving, waiting for an answer or running a tool call: CPU time `
    + `over ${BUSY_MS / 1000} s of wall time (%), ${rounds} rounds alternated; "no animation" is this build with every animation `
    + 'stopped; the ratio is the first column over the last:', got, [
    ...CPU_ROWS,
    ['agents working', (r) => r.working, 0],
    ['animations running', (r) => r.moving, 0],
  ]);
  for (const count of WORKING_COUNTS) {
    const streams = await alternated(rounds, [
      ...builds.map(([label, binary]) => [label, () => appOffscreen(10, SLOW_CHUNK_MS, binary, { count })]),
      ['no animation', () => appOffscreen(10, SLOW_CHUNK_MS, builds[0][1], { count, still: true })],
    ]);
    printTable(`${count} agents with chats of 10 items streaming at ${perSecond(SLOW_CHUNK_MS)} chunks/s each off screen, another `
      + `agent idle on screen: CPU time over ${BUSY_MS / 1000} s of wall time (%), ${rounds} rounds alternated; "no animation" is `
      + 'this build with every animation stopped; the ratio is the first column over the second:', streams, [
      ...CPU_ROWS,
      ['agents streaming at the end', (r) => r.streaming, 0],
      ['animations running at the end', (r) => r.moving, 0],
    ], { ratio: [0, 1] });
  }
}

async function appStream(binary) {
  const { app, home } = await launchSeeded([50], 0, { binary });
  try {
    await sendPrompt(app.driver, longMarkdown(REPLY_WORDS));
    await sleep(1500);
    return await streamingFigures(app);
  } finally {
    await stopApp(app, home);
  }
}

async function chatStream(rounds, builds, reference) {
  const runs = builds.map(([label, binary]) => [label, () => appStream(binary)]);
  if (reference) runs.push(keysRun(reference));
  const got = await alternated(rounds, runs);
  printTable(`one long Markdown reply streaming at ${perSecond(FAST_CHUNK_MS)} words/s, typing ${KEYS.length} keys, ${rounds} rounds`
    + ' alternated:', got, [...STREAMING_ROWS, ['agent messages received (/s)', (r) => r.messagesPerS ?? NaN, 0]]);
}

async function appMemory(binary) {
  const { app, home } = await launchSeeded([5000], 0, { binary });
  try {
    const pid = await appPid(app.driver);
    await sleep(3000);
    const open = treeMiB(pid);
    // A viewport's height a frame, from the end to the top: every row is drawn once.
    await app.driver.manage().setTimeouts({ script: 600000 });
    await inApp(app.driver, `() => new Promise((resolve) => {
      const el = document.querySelector('[data-testid=chat-list]');
      const frame = () => { el.scrollTop -= el.clientHeight; if (el.scrollTop > 0) requestAnimationFrame(frame); else resolve(); };
      requestAnimationFrame(frame); })`);
    await sleep(3000);
    return { open, scrolled: treeMiB(pid) };
  } finally {
    await stopApp(app, home);
  }
}

async function chatMemory(rounds, builds) {
  const got = await alternated(rounds, builds.map(([label, binary]) => [label, () => appMemory(binary)]));
  const rows = [];
  for (const when of ['open', 'scrolled']) {
    const names = { total: 'all processes', webPrivate: 'web process, private' };
    for (const part of ['total', 'host', 'web', 'network', 'agent', 'webPrivate']) {
      rows.push([`${when === 'open' ? 'open' : 'scrolled through'}: ${names[part] ?? `${part} process`} (MiB)`,
        (r) => r[when][part], 0]);
    }
  }
  printTable(`memory with a 5,000-item chat open, and after scrolling through it (proportional set size, and the web process's `
    + `pages of its own; ${rounds} rounds alternated):`,
    got, rows);
}

// ---------------------------------------------------------------------------
// Files dropped on the chat without a path (section chat-drop).

/**
 * In the page: holds a timer due every `probeMs` and the frames while `run`
 * (a function of the page) runs, and a little after; answers `run`'s answer
 * with the longest the event loop was held beyond the timer's due time
 * (holdMs) and the longest gap between frames (frameGapMs).
 */
async function probedWhile(run, probeMs) {
  let running = true;
  let holdMs = 0;
  let last = performance.now();
  const probe = () => {
    const now = performance.now();
    holdMs = Math.max(holdMs, now - last - probeMs);
    last = now;
    if (running) setTimeout(probe, probeMs);
  };
  let frameGapMs = 0;
  let lastFrame = null;
  const frame = (t) => {
    if (lastFrame !== null) frameGapMs = Math.max(frameGapMs, t - lastFrame);
    lastFrame = t;
    if (running) requestAnimationFrame(frame);
  };
  setTimeout(probe, probeMs);
  requestAnimationFrame(frame);
  await new Promise((r) => setTimeout(r, 1000));
  holdMs = 0;
  frameGapMs = 0;
  const answer = await run();
  await new Promise((r) => setTimeout(r, 300));
  running = false;
  return { ...answer, holdMs, frameGapMs };
}

/**
 * In the page: a file of `mib` MiB dropped on the chat list as a drop without
 * a path comes; answers when its chip shows a saved path: {attachedMs (from
 * the drop), path, holdMs, frameGapMs}, or attachedMs null after `limitMs`.
 */
function dropFile(mib, probeMs, limitMs) {
  const bytes = new Uint8Array(mib * 1048576);
  for (let i = 0; i < bytes.length; i += 4096) bytes[i] = (i >> 12) & 0xff;
  const file = new File([bytes], `drop-${mib}mib.bin`);
  // A file made in the page is handed to the network process; the first
  // look at its size waits for that (2 s for 60 MiB on a loaded machine),
  // which is the making's cost, not the drop's: paid before measuring.
  if (file.size !== bytes.length) throw new Error('the dropped file has another size');
  const saved = () => document.querySelector('[data-testid=agent-view] span[title*="nalvo-uploads"]');
  return probedWhile(() => new Promise((resolve) => {
    const t0 = performance.now();
    const done = (at) => {
      observer.disconnect();
      clearTimeout(timer);
      resolve({ attachedMs: at === null ? null : at - t0, path: saved()?.title ?? null });
    };
    const observer = new MutationObserver(() => { if (saved()) done(performance.now()); });
    observer.observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['title'] });
    const timer = setTimeout(() => done(null), limitMs);
    const transfer = new DataTransfer();
    transfer.items.add(file);
    document.querySelector('[data-testid=chat-list]')
      .dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: transfer }));
  }), probeMs);
}

/**
 * In the page: the upload's bridge call alone, with the base64 text of a
 * `mib` MiB file made beforehand: how long joining that text from pieces of
 * 2 MiB (as a dropped file's pieces are joined) takes (joinMs), how long the
 * JSON text of its arguments takes to make (jsonMs), how long invoke holds
 * the page before it returns its promise (startMs), and the longest hold
 * until it is answered.
 */
async function uploadCall(mib, probeMs) {
  const pause = () => new Promise((r) => setTimeout(r, 500));
  const length = 4 * Math.ceil((mib * 1048576) / 3);
  const pieces = [];
  // Made a piece a task, as a dropped file's pieces are, and flat as theirs
  // (repeat may give a string made of parts, which a join would make whole).
  for (let at = 0; at < length; at += 2097152) {
    pieces.push(new TextDecoder().decode(new Uint8Array(Math.min(2097152, length - at)).fill(0x41)));
    await new Promise((r) => setTimeout(r, 0));
  }
  await pause();
  let t0 = performance.now();
  const b64 = pieces.join('');
  const joinMs = performance.now() - t0;
  pieces.length = 0;
  const args = { name: `call-${mib}mib.bin`, b64 };
  await pause();
  t0 = performance.now();
  JSON.stringify(args);
  const jsonMs = performance.now() - t0;
  await pause();
  return probedWhile(async () => {
    const t1 = performance.now();
    const call = window.__NALVO_IPC__.invoke('save_upload', args);
    const startMs = performance.now() - t1;
    const path = await call.catch(() => null);
    return { joinMs, jsonMs, startMs, callMs: performance.now() - t1, path };
  }, probeMs);
}

/** Resets the kernel's mark of `pid`'s highest resident memory; answers its resident memory now (MiB). */
function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
  return hostMemory(pid).rss;
}

async function appDrop(mib, binary) {
  const { app, home } = await launchSeeded([0], 0, { binary });
  try {
    const { driver } = app;
    await driver.manage().setTimeouts({ script: DROP_LIMIT_MS + 60000 });
    const pid = await appPid(driver);
    const [web] = webProcessesOf(pid);
    await sleep(1000);
    const webBefore = resetPeak(web);
    const hostBefore = resetPeak(pid);
    const drop = await inApp(driver, `(...args) => (${dropFile})(...args)`, mib, LAG_PROBE_MS, DROP_LIMIT_MS);
    const memory = { webGrowth: hostMemory(web).peak - webBefore, hostGrowth: hostMemory(pid).peak - hostBefore };
    await sleep(1000);
    const call = await inApp(driver, `(...args) => (${uploadCall})(...args)`, mib, LAG_PROBE_MS);
    for (const saved of [drop.path, call.path]) if (saved) fs.rmSync(saved, { force: true });
    return { ...drop, ...memory, call };
  } finally {
    await stopApp(app, home);
  }
}

async function chatDrop(rounds, builds) {
  for (const mib of DROP_SIZES_MIB) {
    const got = await alternated(rounds, builds.map(([label, binary]) => [label, () => appDrop(mib, binary)]));
    printTable(`a ${mib} MiB file without a path dropped on the chat, ${rounds} rounds alternated (medians [min-max]):`, got, [
      ['longest event-loop hold (ms)', (r) => r.holdMs, 0],
      ['longest gap between frames (ms)', (r) => r.frameGapMs, 0],
      ['drop to attached (ms)', (r) => r.attachedMs ?? NaN, 0],
      ['web process peak growth (MiB)', (r) => r.webGrowth, 0],
      ['host peak growth (MiB)', (r) => r.hostGrowth, 0],
      ['its call alone: joining its text from 2 MiB pieces (ms)', (r) => r.call.joinMs, 0],
      ['its call alone: JSON text of the arguments (ms)', (r) => r.call.jsonMs, 0],
      ['its call alone: invoke until it returns (ms)', (r) => r.call.startMs, 0],
      ['its call alone: longest event-loop hold (ms)', (r) => r.call.holdMs, 0],
      ['its call alone: until answered (ms)', (r) => r.call.callMs, 0],
    ]);
  }
}

/**
 * Runs the chat sections named in `only` ("chat" runs them all), each followed
 * by the machine's load; `beforePath`, when given, is an earlier build
 * alternated with this one in every section.
 */
export async function chat(only, rounds, referencePath, beforePath = '') {
  const wants = (name) => only.includes('chat') || only.includes(`chat-${name}`);
  const reference = referencePath ? await referenceServer(referencePath) : null;
  const builds = [['nalvo-workspace', appPath], ...(beforePath ? [['before', beforePath]] : [])];
  const sections = [
    ['agents', () => chatAgents(rounds, builds, reference, SLOW_CHUNK_MS, `Markdown at ${perSecond(SLOW_CHUNK_MS)} chunks/s each`)],
    ['markdown', () => chatAgents(rounds, builds, reference, FAST_CHUNK_MS,
      `long Markdown at ${perSecond(FAST_CHUNK_MS)} words/s each`)],
    ['offscreen', () => chatOffscreen(rounds, builds)],
    ['scroll', () => chatScroll(rounds, builds, reference)],
    ['open', () => chatOpen(rounds, builds, reference)],
    ['stream', () => chatStream(rounds, builds, reference)],
    ['memory', () => chatMemory(rounds, builds)],
    ['working', () => chatWorking(rounds, builds)],
    ['drop', () => chatDrop(rounds, builds)],
  ];
  try {
    for (const [name, run] of sections) {
      if (!wants(name)) continue;
      const before = loadAverage();
      await run();
      console.log(`  (chat-${name}: load average ${before} at the start, ${loadAverage()} at the end)`);
    }
  } finally {
    await reference?.close();
  }
}
