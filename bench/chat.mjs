// The chat's benchmark scenarios, each alternated with its reference in one
// run (medians, [min-max], and the ratio of the medians):
//   chat-open    open a chat of 50 and of 5,000 items, then scroll it (fps);
//                reference: the same chat as static HTML in a bare window
//   chat-agents  8 agents streaming: frame rate and key-to-paint p95 while
//                typing; reference: a bare window with a text area
//   chat-stream  one long Markdown reply streaming at 100 words/s: frame rate
//                and key-to-paint p95
//   chat-memory  all the application's processes with a 5,000-item chat open,
//                and after scrolling through it
// Keys are typed with xdotool into the focused window, as a user types them.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { appPid, freshHome, launch, repoRoot, sleep } from '../e2e/lib/app.js';
import { By, Key, agentEnv, agentRecord, signIn, writeSavedState } from '../e2e/lib/agents.js';
import { seedChat } from '../e2e/lib/chatSeed.js';

const SIZES = [50, 5000];
const SCROLL_MS = 3000;
const SCROLL_PX_PER_FRAME = 60;
const STREAM_MS = 8000;
const KEYS = 'thequickbrownfoxjumpsoverthelazydog';
const KEY_DELAY_MS = 150;
const AGENTS = 8;
const WORDS_PER_S = 100;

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

/** Scrolls `el` by `step` px each frame (up from the end, bouncing) for `ms`; answers the frame rate. */
function scrollFor(el, step, ms) {
  return new Promise((resolve) => {
    let frames = 0;
    let dir = -1;
    const t0 = performance.now();
    const frame = (t) => {
      frames++;
      const max = el.scrollHeight - el.clientHeight;
      if ((dir < 0 && el.scrollTop <= 0) || (dir > 0 && el.scrollTop >= max - 1)) dir = -dir;
      el.scrollTop += dir * step;
      if (t - t0 < ms) requestAnimationFrame(frame);
      else resolve((frames * 1000) / (t - t0));
    };
    requestAnimationFrame(frame);
  });
}

/** From now on, records each key's time from its event to the end of the frame that shows it. */
function watchKeys() {
  window.__keyToPaint = [];
  document.addEventListener('keydown', (e) => {
    const t = e.timeStamp;
    requestAnimationFrame(() => setTimeout(() => window.__keyToPaint.push(performance.now() - t), 0));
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

// ---------------------------------------------------------------------------
// Statistics and printing.

function percentile(xs, p) {
  const s = [...xs].filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
}
const median = (xs) => percentile(xs, 50);
const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : '-');
const cell = (xs, digits) => `${fmt(median(xs), digits)} [${fmt(Math.min(...xs), digits)}-${fmt(Math.max(...xs), digits)}]`;

function printRows(title, columns, rows) {
  console.log(title);
  console.log(`  ${''.padEnd(34)}${columns.map((c) => c.padStart(24)).join('')}${'ratio'.padStart(9)}`);
  for (const [label, series, digits] of rows) {
    const ratio = series.length > 1 ? median(series[0]) / median(series[1]) : NaN;
    console.log(`  ${label.padEnd(34)}${series.map((xs) => cell(xs, digits).padStart(24)).join('')}${fmt(ratio, 2).padStart(9)}`);
  }
}

// ---------------------------------------------------------------------------
// Process memory, as the start-up benchmark counts it.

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

/** Memory of the process tree under `root`, in MiB: the total and by kind of process. */
function treeMiB(root) {
  const parts = { total: 0, host: 0, web: 0, network: 0, agent: 0 };
  for (const pid of treeOf(root)) {
    const kind = commOf(pid);
    const mib = pssMiB(pid);
    parts.total += mib;
    if (kind in parts) parts[kind] += mib;
  }
  return parts;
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

async function launchSeeded(counts, activeIndex, delayMs = 10) {
  const { home, agents } = seededHome(counts, activeIndex);
  const app = await launch({ home, env: agentEnv({ delayMs }) });
  await app.driver.wait(async () => app.driver.executeScript(
    "const t = document.querySelector('[data-testid=agent-view] textarea'); return !!t && !t.disabled"), 60000);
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
    const framesFor = ${framesFor}; const scrollFor = ${scrollFor}; const watchKeys = ${watchKeys}; const untilPainted = ${untilPainted};
    Promise.resolve().then(() => (${fnSource})(...args)).then(done, (e) => done({ error: String(e) }));`, ...args);
}

async function selectAgent(driver, id) {
  await (await driver.findElement(By.css(`[data-testid=agent-row][data-agent-id="${id}"]`))).click();
}

/** Puts `text` in the open agent's composer and sends it. */
async function sendPrompt(driver, text) {
  const box = await driver.findElement(By.css('[data-testid=agent-view] textarea'));
  await driver.executeScript(`const box = arguments[0];
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, arguments[1]);
    box.dispatchEvent(new Event('input', { bubbles: true }));`, box, text);
  await box.sendKeys(Key.ENTER);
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
// The reference: a bare WebKitGTK window showing a page served from here. The
// page measures itself and posts what it found.

const webModules = path.join(repoRoot, 'web/node_modules');
const importWeb = (file) => import(pathToFileURL(path.join(webModules, file)).href);

/** The seeded chat as static HTML, its replies drawn by the same Markdown renderer as the page. */
async function staticChat(count) {
  const { createElement } = (await importWeb('react/index.js')).default;
  const { renderToStaticMarkup } = (await importWeb('react-dom/server.node.js')).default;
  const Markdown = (await importWeb('react-markdown/index.js')).default;
  const gfm = (await importWeb('remark-gfm/index.js')).default;
  const esc = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);
  const rows = seedChat(count, '/w/proj').map((item) => {
    let body;
    if (item.type === 'tool_call') {
      const diff = (item.content ?? []).find((b) => b.type === 'diff');
      const text = (item.content ?? []).find((b) => b.type === 'content');
      body = `<div class="overflow-hidden rounded-lg border border-border bg-card text-xs"><div class="px-3 py-1.5">${esc(item.title)}</div>`
        + (diff ? `<div class="border-t border-border px-3 py-2"><div class="max-h-64 overflow-auto font-mono text-[11px]">${
          diff.newText.split('\n').map((l) => `<div class="flex whitespace-pre-wrap px-2"><span class="w-3"> </span><span>${esc(l)}</span></div>`).join('')}</div></div>` : '')
        + (text ? `<pre class="m-2 max-h-48 overflow-auto whitespace-pre-wrap rounded-md p-2 font-mono text-[11px]">${esc(text.content.text)}</pre>` : '')
        + '</div>';
    } else if (item.role === 'assistant') {
      body = `<div class="max-w-[92%]"><div class="prose prose-invert chat-prose max-w-none break-words">${
        renderToStaticMarkup(createElement(Markdown, { remarkPlugins: [gfm] }, item.text))}</div></div>`;
    } else if (item.role === 'user') {
      body = `<div class="flex flex-col items-end"><div class="max-w-[80%] rounded-2xl bg-secondary px-3.5 py-2 text-sm whitespace-pre-wrap">${esc(item.text)}</div></div>`;
    } else {
      body = `<div class="text-xs text-muted-foreground">${esc(item.text.slice(0, 80))}</div>`;
    }
    return `<div data-chat-item="${item.id}">${body}</div>`;
  });
  return rows.join('\n');
}

function referencePage(css, chatHtml, run) {
  const measure = {
    open: `async () => { await untilPainted(() => true); const openMs = performance.now();
                         return { openMs, fps: await scrollFor(document.getElementById('list'), ${SCROLL_PX_PER_FRAME}, ${SCROLL_MS}) }; }`,
    keys: `async () => { watchKeys(); document.querySelector('textarea').focus();
                         const { fps } = await framesFor(${STREAM_MS}); return { fps, keyToPaint: window.__keyToPaint }; }`,
  }[run];
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>reference chat</title>
<style>${css}</style></head>
<body style="height:100vh;margin:0;display:flex;flex-direction:column">
<div id="list" class="min-h-0 flex-1 overflow-y-auto px-4 py-4"><div class="mx-auto flex max-w-4xl flex-col gap-3">${chatHtml}</div></div>
<textarea rows="2" class="m-4 rounded-xl border border-border bg-transparent px-3 py-2 text-sm"></textarea>
<script>
const framesFor = ${framesFor}; const scrollFor = ${scrollFor}; const watchKeys = ${watchKeys}; const untilPainted = ${untilPainted};
window.addEventListener('load', async () => {
  const result = await (${measure})();
  await fetch('/result', { method: 'POST', body: JSON.stringify(result) });
});
</script></body></html>`;
}

/** Serves reference pages; `next(html)` shows one in a bare window and answers what the page posted. */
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
      try {
        const during = whileShown(proc.pid);
        const value = await Promise.race([result, sleep(120000).then(() => { throw new Error('the reference page never answered'); })]);
        await during;
        return value;
      } finally {
        proc.kill('SIGTERM');
        await new Promise((r) => proc.on('exit', r));
        fs.rmSync(home, { recursive: true, force: true, maxRetries: 5 });
      }
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

function pageCss() {
  const dir = path.join(repoRoot, 'dist/assets');
  const file = fs.readdirSync(dir).find((f) => f.endsWith('.css'));
  return fs.readFileSync(path.join(dir, file), 'utf8');
}

// ---------------------------------------------------------------------------
// Scenarios.

/** Opens a chat of `count` items (from another agent's empty chat) and scrolls it. */
async function appOpenAndScroll(count) {
  const { app, agents, home } = await launchSeeded([0, count], 0);
  try {
    await sleep(1500);
    const { driver } = app;
    const row = await driver.findElement(By.css(`[data-testid=agent-row][data-agent-id="${agents[1].id}"]`));
    const openMs = await inApp(driver, `(row, last) => { const t0 = performance.now(); row.click();
      return untilPainted(() => !!document.querySelector('[data-chat-item="' + last + '"]')).then(() => performance.now() - t0); }`,
    row, `seed-${count - 1}`);
    await sleep(500);
    const fps = await inApp(driver, `(step, ms) => scrollFor(document.querySelector('[data-testid=chat-list]'), step, ms)`,
      SCROLL_PX_PER_FRAME, SCROLL_MS);
    return { openMs, fps };
  } finally {
    await stopApp(app, home);
  }
}

async function chatOpen(rounds, reference) {
  const css = pageCss();
  for (const count of SIZES) {
    const html = referencePage(css, await staticChat(count), 'open');
    const ours = [];
    const ref = [];
    for (let i = 0; i < rounds; i++) {
      const order = i % 2 === 0 ? ['app', 'ref'] : ['ref', 'app'];
      for (const who of order) {
        if (who === 'app') ours.push(await appOpenAndScroll(count));
        else if (reference) ref.push(await reference.show(html));
      }
    }
    const columns = ['nalvo-workspace', ...(reference ? ['static HTML, bare'] : [])];
    printRows(`open and scroll a chat of ${count} items, ${rounds} rounds alternated (medians [min-max]):`, columns, [
      ['open (ms)', [ours.map((r) => r.openMs), ...(reference ? [ref.map((r) => r.openMs)] : [])], 0],
      ['scroll (fps)', [ours.map((r) => r.fps), ...(reference ? [ref.map((r) => r.fps)] : [])], 1],
    ]);
  }
}

/** While the open chat streams, counts frames and times typed keys. */
async function streamingFigures(app) {
  const { driver } = app;
  const pid = await appPid(driver);
  await (await driver.findElement(By.css('[data-testid=agent-view] textarea'))).click();
  const running = inApp(driver, `(ms) => { watchKeys(); return framesFor(ms).then(({ fps }) => ({ fps, keyToPaint: window.__keyToPaint })); }`,
    STREAM_MS);
  await sleep(300);
  typeKeys(pid);
  return running;
}

async function appAgents() {
  const { app, agents, home } = await launchSeeded(Array(AGENTS).fill(50), 0);
  try {
    const text = longMarkdown(3000);
    for (let i = AGENTS - 1; i >= 0; i--) {
      await selectAgent(app.driver, agents[i].id);
      await app.driver.wait(async () => app.driver.executeScript(
        "const t = document.querySelector('[data-testid=agent-view] textarea'); return !!t && !t.disabled"), 60000);
      await sendPrompt(app.driver, text);
    }
    await sleep(1000);
    return await streamingFigures(app);
  } finally {
    await stopApp(app, home);
  }
}

async function chatAgents(rounds, reference) {
  const html = referencePage(pageCss(), '', 'keys');
  const ours = [];
  const ref = [];
  for (let i = 0; i < rounds; i++) {
    for (const who of i % 2 === 0 ? ['app', 'ref'] : ['ref', 'app']) {
      if (who === 'app') ours.push(await appAgents());
      else if (reference) ref.push(await reference.show(html, async (pid) => { await sleep(1500); typeKeys(pid); }));
    }
  }
  const columns = ['nalvo-workspace', ...(reference ? ['bare window'] : [])];
  printRows(`${AGENTS} agents streaming Markdown at ${WORDS_PER_S} words/s each, typing ${KEYS.length} keys, ${rounds} rounds alternated:`, columns, [
    ['frame rate (fps)', [ours.map((r) => r.fps), ...(reference ? [ref.map((r) => r.fps)] : [])], 1],
    ['key-to-paint p95 (ms)', [ours.map((r) => percentile(r.keyToPaint, 95)), ...(reference ? [ref.map((r) => percentile(r.keyToPaint, 95))] : [])], 0],
    ['keys seen', [ours.map((r) => r.keyToPaint.length), ...(reference ? [ref.map((r) => r.keyToPaint.length)] : [])], 0],
  ]);
}

async function chatStream(rounds) {
  const runs = [];
  for (let i = 0; i < rounds; i++) {
    const { app, home } = await launchSeeded([50], 0);
    try {
      await sendPrompt(app.driver, longMarkdown(3000));
      await sleep(1500);
      runs.push(await streamingFigures(app));
    } finally {
      await stopApp(app, home);
    }
  }
  printRows(`one long Markdown reply streaming at ${WORDS_PER_S} words/s, typing ${KEYS.length} keys, ${rounds} rounds:`, ['nalvo-workspace'], [
    ['frame rate (fps)', [runs.map((r) => r.fps)], 1],
    ['key-to-paint p95 (ms)', [runs.map((r) => percentile(r.keyToPaint, 95))], 0],
  ]);
}

async function chatMemory(rounds) {
  const open = [];
  const scrolled = [];
  for (let i = 0; i < rounds; i++) {
    const { app, home } = await launchSeeded([5000], 0);
    try {
      const pid = await appPid(app.driver);
      await sleep(3000);
      open.push(treeMiB(pid));
      // A viewport's height a frame, from the end to the top: every row is drawn once.
      await app.driver.manage().setTimeouts({ script: 600000 });
      await inApp(app.driver, `() => new Promise((resolve) => {
        const el = document.querySelector('[data-testid=chat-list]');
        const frame = () => { el.scrollTop -= el.clientHeight; if (el.scrollTop > 0) requestAnimationFrame(frame); else resolve(); };
        requestAnimationFrame(frame); })`);
      await sleep(3000);
      scrolled.push(treeMiB(pid));
    } finally {
      await stopApp(app, home);
    }
  }
  const rows = [];
  for (const [when, runs] of [['open', open], ['scrolled through', scrolled]]) {
    for (const part of ['total', 'host', 'web', 'network', 'agent'])
      rows.push([`${when}: ${part === 'total' ? 'all processes' : `${part} process`} (MiB)`, [runs.map((r) => r[part])], 0]);
  }
  printRows(`memory with a 5,000-item chat open, and after scrolling through it (proportional set size, ${rounds} rounds):`,
    ['nalvo-workspace'], rows);
}

/** Runs the chat sections named in `only` ("chat" runs them all). */
export async function chat(only, rounds, referencePath) {
  const wants = (name) => only.includes('chat') || only.includes(`chat-${name}`);
  const reference = referencePath ? await referenceServer(referencePath) : null;
  try {
    if (wants('open')) await chatOpen(rounds, reference);
    if (wants('agents')) await chatAgents(rounds, reference);
    if (wants('stream')) await chatStream(rounds);
    if (wants('memory')) await chatMemory(rounds);
  } finally {
    await reference?.close();
  }
}
