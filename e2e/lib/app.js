// Launches the real executable through WebKitWebDriver, one driver and one
// fresh HOME per launch, and cleans both up whatever happens.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder } from 'selenium-webdriver';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const appPath = path.resolve(process.env.NALVO_APP || path.join(repoRoot, 'host/build-e2e/nalvo-workspace'));
const SESSION_TIMEOUT_MS = 30000;

export function freshHome(label) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), `nalvo-e2e-${label}-`));
  fs.mkdirSync(path.join(home, '.local/share'), { recursive: true });
  return home;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, deadline) {
  while (Date.now() < deadline) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`WebKitWebDriver did not listen on port ${port}`);
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// Starts a WebKitWebDriver with `args` in a process group of its own (the app
// it launches goes with the group), and a session through it with `caps`.
async function startSession(args, caps, env) {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`, ...args], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  let log = '';
  proc.stderr.on('data', (d) => { log += d; });
  const killGroup = () => {
    try { process.kill(-proc.pid, 'SIGKILL'); } catch { /* already gone */ }
  };
  try {
    await waitForPort(port, Date.now() + 10000);
    const driver = await withTimeout(
      new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities(caps).build(),
      SESSION_TIMEOUT_MS,
      'session creation',
    );
    return { proc, driver, killGroup };
  } catch (e) {
    killGroup();
    throw new Error(`${e.message}\n${log}`);
  }
}

// Starts the application (or another test build of it, `binary`) with the
// given HOME; resolves with {driver, home, reattach(), stop()}. stop() ends the
// sessions, the drivers and anything left of the app.
export async function launch({ home = freshHome('app'), env = {}, binary = appPath } = {}) {
  if (!fs.existsSync(binary)) throw new Error(`no test build at ${binary} (set NALVO_APP)`);
  const driverEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    ...env,
  };
  const first = await startSession([], {
    browserName: 'nalvo-workspace',
    'webkitgtk:browserOptions': { binary, args: [] },
  }, driverEnv);
  const sessions = [first];
  let stopped = false;
  return {
    driver: first.driver,
    home,
    /**
     * A new session with the running app, through its inspector server, for
     * when WebKit ended the last one: it does so when the page's web process
     * dies. Resolves with the new driver, which `driver` is from then on.
     */
    async reattach() {
      const [app] = childrenOf(first.proc.pid);
      const environ = fs.readFileSync(`/proc/${app}/environ`, 'utf8').split('\0');
      const target = environ.find((v) => v.startsWith('WEBKIT_INSPECTOR_SERVER='))?.split('=')[1];
      if (!target) throw new Error('the application has no inspector server to attach to');
      const next = await startSession([`--target=${target}`], { browserName: 'nalvo-workspace' }, driverEnv);
      sessions.push(next);
      this.driver = next.driver;
      return next.driver;
    },
    async stop() {
      if (stopped) return;
      stopped = true;
      // Asked to end, the app lets the page flush (at most 3 s) and exits on
      // its own; the driver would kill it at once when the session ends.
      const apps = childrenOf(first.proc.pid);
      for (const pid of apps) {
        try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
      }
      const deadline = Date.now() + 6000;
      while (Date.now() < deadline && apps.some(isRunning)) await sleep(50);
      for (const { driver, killGroup } of sessions.reverse()) {
        try { await withTimeout(driver.quit(), 5000, 'session end'); } catch { /* the group is killed below */ }
        killGroup();
      }
    },
  };
}

// Runs `body` (a function source taking (ipc, ...args)) in the page with the
// bridge and resolves with what it resolves with; a rejection comes back as
// {rejected: value, type}.
export async function inPage(driver, body, ...args) {
  await driver.wait(async () => driver.executeScript('return !!window.__NALVO_IPC__'), 10000);
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, arguments.length - 1);
     Promise.resolve()
       .then(() => (${body})(window.__NALVO_IPC__, ...args))
       .then((v) => done({ value: v === undefined ? null : v }),
             (e) => done({ rejected: e, type: typeof e }));`,
    ...args,
  );
}

/**
 * Runs `call` (a function source taking (ipc, ...args)) in the page and
 * measures how long it holds the window: the page's longest time between two
 * frames, how late at most a timer due every 10 ms ran in the page (the
 * longest its event loop was held), and the longest the host's main loop went
 * without running a 5 ms timer (a seam of test builds; null for a build
 * without it). Resolves with {result: {value} or {rejected}, ms, frameGapMs,
 * loopHoldMs, stallMs}.
 */
export async function heldWhile(driver, call, ...args) {
  const r = await inPage(driver, `async (ipc, ...args) => {
    let frameGap = 0;
    let running = true;
    let last = performance.now();
    const frame = () => {
      const now = performance.now();
      frameGap = Math.max(frameGap, now - last);
      last = now;
      document.body.style.outline = document.body.style.outline ? '' : '1px solid transparent';
      if (running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    let loopHold = 0;
    let due = performance.now() + 10;
    const probe = () => {
      const now = performance.now();
      loopHold = Math.max(loopHold, now - due);
      due = now + 10;
      if (running) setTimeout(probe, 10);
    };
    setTimeout(probe, 10);
    const watched = await ipc.invoke('nalvo_test', { op: 'watch_main' }).then(() => true, () => false);
    const start = performance.now();
    let result;
    try {
      result = { value: await (${call})(ipc, ...args) };
    } catch (e) {
      result = { rejected: e };
    }
    const ms = performance.now() - start;
    const stall = watched ? (await ipc.invoke('nalvo_test', { op: 'main_stall' })).longest_ms : null;
    running = false;
    return { result, ms, frameGapMs: frameGap, loopHoldMs: loopHold, stallMs: stall };
  }`, ...args);
  if (!r.value) throw new Error(`the page did not measure: ${JSON.stringify(r).slice(0, 300)}`);
  return r.value;
}

export async function appPid(driver) {
  const r = await inPage(driver, (ipc) => ipc.invoke('nalvo_test', { op: 'timings' }));
  return r.value.pid;
}

/**
 * The web processes the application `pid` runs now (normally one): its
 * children whose program is WebKitWebProcess.
 */
export function webProcessesOf(pid) {
  return childrenOf(pid).filter((child) => {
    try {
      const argv0 = fs.readFileSync(`/proc/${child}/cmdline`, 'utf8').split('\0')[0];
      return path.basename(argv0) === 'WebKitWebProcess' && isRunning(child);
    } catch {
      return false;
    }
  });
}

function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry));
    } catch { /* gone */ }
  }
  return out;
}

function isRunning(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Makes `server` listen on 127.0.0.1:`port`, waiting up to `waitMs` for another
 * test run to let a fixed port go. Answers false when it stayed taken.
 */
export async function listenOn(server, port, waitMs = 20000) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, '127.0.0.1', () => {
          server.off('error', reject);
          resolve();
        });
      });
      return true;
    } catch (e) {
      if (e.code !== 'EADDRINUSE') throw e;
      if (Date.now() > deadline) return false;
      server.close();
      await sleep(250);
    }
  }
}

/**
 * How many elements match `selector`, counted inside the page in one step. The
 * driver's findElements can fail with a stale element when a match goes away
 * while it makes the handles, which is exactly what a wait for an element to
 * go away runs into.
 */
export async function countIn(driver, selector) {
  return driver.executeScript('return document.querySelectorAll(arguments[0]).length', selector);
}

const shotsDir = process.env.NALVO_E2E_SHOTS || '';

/**
 * Saves a screenshot as NALVO_E2E_SHOTS/<name>.png when that folder is set.
 * The driver answers a screenshot after the window's next paint, and a window
 * without compositor layers paints only when something changes: a still page
 * would keep it waiting for ever. A one-pixel, all but transparent mark that
 * flickers while the shot is taken gives it that paint. A shot only documents
 * a run, so one that still does not come in a few seconds is left out.
 */
export async function saveShot(driver, name) {
  if (!shotsDir) return;
  // Let the last changes reach the screen first, then keep frames coming.
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const mark = document.createElement('div');
    mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
    document.documentElement.appendChild(mark);
    let n = 0;
    const timer = setInterval(() => {
      mark.style.background = n++ % 2 ? 'rgba(0,0,0,0.01)' : 'transparent';
      if (n > 100) { clearInterval(timer); mark.remove(); }
    }, 30);
    window.__nalvoShotMark = () => { clearInterval(timer); mark.remove(); };
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));`);
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), 8000); });
  const png = await Promise.race([driver.takeScreenshot(), late]).finally(() => clearTimeout(timer));
  await driver.executeScript('if (window.__nalvoShotMark) window.__nalvoShotMark();').catch(() => {});
  if (png === null) {
    console.warn(`screenshot ${name} left out: the driver did not answer in time`);
    return;
  }
  fs.mkdirSync(shotsDir, { recursive: true });
  fs.writeFileSync(path.join(shotsDir, `${name}.png`), png, 'base64');
}
