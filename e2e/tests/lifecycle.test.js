import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { processAlive } from '../lib/agents.js';
import { appPid, appPath, freshHome, inPage, launch, repoRoot, sleep } from '../lib/app.js';

// Starts, through the page's bridge, an agent that ignores both its input and
// SIGTERM and leaves a child in a session of its own, and a terminal running a
// program; answers the process ids of all three, read from files they write.
async function startChildren(driver, dir) {
  const r = await inPage(driver, async (ipc, d) => {
    await ipc.invoke('acp_spawn', {
      workspace: d, program: 'sh', args: ['-c',
        `trap '' TERM; setsid sh -c 'echo $$ > "$1"; exec sleep 600' x ${d}/child.pid & `
        + `echo $$ > ${d}/agent.pid; while :; do sleep 1; done`],
    });
    await ipc.invoke('pty_spawn', { workspace: d, command: `echo $$ > ${d}/terminal.pid; exec sleep 600` });
  }, dir);
  assert.equal(r.rejected, undefined, JSON.stringify(r));
  const pids = {};
  for (const name of ['agent', 'child', 'terminal']) {
    const file = path.join(dir, `${name}.pid`);
    const deadline = Date.now() + 10000;
    while (!(fs.existsSync(file) && fs.readFileSync(file, 'utf8').trim()) && Date.now() < deadline) await sleep(50);
    pids[name] = Number(fs.readFileSync(file, 'utf8'));
    assert.ok(processAlive(pids[name]), `${name} runs`);
  }
  return pids;
}

async function waitGone(pids, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline && Object.values(pids).some(processAlive)) await sleep(50);
  return Object.fromEntries(Object.entries(pids).filter(([, pid]) => processAlive(pid)));
}

function killLeft(pids) {
  for (const pid of Object.values(pids)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

// Every process that runs with its working folder inside `dir` (a zombie has
// none), as "pid name".
function runningIn(dir) {
  const inside = fs.realpathSync(dir);
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cwd = fs.readlinkSync(`/proc/${entry}/cwd`);
      if (cwd !== inside && !cwd.startsWith(`${inside}/`)) continue;
      out.push(`${entry} ${fs.readFileSync(`/proc/${entry}/comm`, 'utf8').trim()}`);
    } catch { /* ended meanwhile, or not ours to read */ }
  }
  return out;
}

// Waits until nothing runs in `dir`, or `limit` ms after `since`; resolves
// with what is left and when nothing was. One listing can miss a process that
// forks away while it is being made, so nothing counts as left only once the
// listings have found nothing for 300 ms.
async function waitUntilNothingIn(dir, limit, since) {
  let quietSince = null;
  for (;;) {
    const left = runningIn(dir);
    const now = Date.now();
    if (left.length) {
      quietSince = null;
      if (now - since > limit) return { left, ms: now - since };
    } else {
      quietSince ??= now;
      if (now - quietSince >= 300) return { left, ms: quietSince - since };
    }
    await sleep(10);
  }
}

// Stops, then kills, whatever runs in `dir` until nothing does (a process
// that keeps forking away is caught once it is stopped).
function endAllIn(dir) {
  for (let round = 0; round < 500; round++) {
    const pids = runningIn(dir).map((p) => Number(p.split(' ')[0]));
    if (!pids.length) return;
    for (const sig of ['SIGSTOP', 'SIGKILL', 'SIGCONT']) {
      for (const pid of pids) {
        try { process.kill(pid, sig); } catch { /* gone */ }
      }
    }
  }
}

describe('start and end of the application', () => {
  test('local storage and the close-time flush survive a restart', async () => {
    const home = freshHome('restart');
    const token = `kept-${Date.now()}`;
    const flushed = path.join(home, 'flushed.txt');
    const first = await launch({ home });
    try {
      await inPage(first.driver, (ipc, t, f) => {
        localStorage.setItem('nalvo.e2e', t);
        // The host awaits this at close, before the process ends.
        window.__NALVO_FLUSH__ = async () => {
          await new Promise((r) => setTimeout(r, 200));
          await ipc.invoke('write_file_content', { path: f, content: 'flushed' });
        };
      }, token, flushed);
    } finally {
      await first.stop();
    }
    assert.equal(fs.readFileSync(flushed, 'utf8'), 'flushed');

    const second = await launch({ home });
    try {
      const r = await inPage(second.driver, () => localStorage.getItem('nalvo.e2e'));
      assert.deepEqual(r, { value: token });
    } finally {
      await second.stop();
    }
  });

  test('closing the window or ending the process stops every agent and terminal first', async () => {
    const ways = {
      'the window closes': (app) => app.driver.close(),
      'SIGTERM arrives': (app, pid) => process.kill(pid, 'SIGTERM'),
    };
    for (const [way, close] of Object.entries(ways)) {
      const home = freshHome('close');
      const app = await launch({ home, env: { SHELL: '/bin/sh' } });
      let pids = {};
      try {
        const pid = await appPid(app.driver);
        pids = await startChildren(app.driver, home);
        await close(app, pid);
        const ended = await waitGone({ app: pid }, 10000);
        assert.deepEqual(ended, {}, `${way}: the application did not end`);
        assert.deepEqual(await waitGone(pids, 500), {}, `${way}: left running`);
      } finally {
        killLeft(pids);
        await app.stop();
      }
    }
  });

  test('a reload of the page stops what the old page started', async () => {
    const home = freshHome('reload');
    const app = await launch({ home, env: { SHELL: '/bin/sh' } });
    let pids = {};
    try {
      pids = await startChildren(app.driver, home);
      await app.driver.executeScript('location.reload()');
      assert.deepEqual(await waitGone(pids, 5000), {}, 'left running after the reload');
      const again = await inPage(app.driver, (ipc) => ipc.invoke('resource_usage', {}));
      assert.deepEqual(again, { value: [] });
    } finally {
      killLeft(pids);
      await app.stop();
    }
  });

  test('every way of closing ends all that the sessions started, stand-ins that ignore the polite signals included, and leaves the hand-offs', async () => {
    // Each of them ignores SIGHUP, SIGTERM and the end of its input.
    const stubborn = 'trap "" HUP TERM INT; exec sleep 600';
    const sessions = ['agent', 'child', 'orphan', 'terminal', 'login', 'memory'];
    const ways = {
      'the window closes': (app) => app.driver.close(),
      'SIGTERM arrives': (app, pid) => process.kill(pid, 'SIGTERM'),
      'SIGINT arrives': (app, pid) => process.kill(pid, 'SIGINT'),
      'the page is reloaded': (app) => app.driver.executeScript('location.reload()'),
    };
    for (const [way, close] of Object.entries(ways)) {
      const home = freshHome('sweep');
      const script = (file, body) => {
        fs.mkdirSync(path.dirname(file), { recursive: true });
        fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
      };
      // The sign-in waiting for its browser, the memory tool waiting in its
      // call, and a desktop opener whose browser lives on after it.
      script(path.join(home, '.local/bin/nalvocode'), `echo $$ > ${home}/login.pid; ${stubborn}`);
      script(path.join(home, '.cache/nalvocode/memory/nalvo-memory'), `echo $$ > ${home}/memory.pid; ${stubborn}`);
      script(path.join(home, 'bin/xdg-open'),
        `(setsid sh -c 'echo $$ > ${home}/handoff.pid; exec sleep 600' </dev/null >/dev/null 2>&1 &)`);
      const app = await launch({ home, env: { SHELL: '/bin/sh', PATH: `${home}/bin:${process.env.PATH}` } });
      let pids = {};
      try {
        const pid = await appPid(app.driver);
        const r = await inPage(app.driver, async (ipc, d, stub) => {
          // An agent with a child in a session of its own and an orphan that
          // also cleared its environment.
          await ipc.invoke('acp_spawn', {
            workspace: d, program: 'sh', args: ['-c', `trap "" HUP TERM INT
              (setsid env -i sh -c 'echo $$ > orphan.pid; ${stub}' &)
              setsid sh -c 'echo $$ > child.pid; ${stub}' &
              echo $$ > agent.pid; ${stub}`],
          });
          await ipc.invoke('pty_spawn', { workspace: d, command: `echo $$ > ${d}/terminal.pid; ${stub}` });
          await ipc.invoke('login', {});
          void ipc.invoke('memory_recall', { query: 'q', project: '' }).catch(() => undefined);
          await ipc.invoke('open_url', { url: 'https://example.com/x' });
        }, home, stubborn);
        assert.equal(r.rejected, undefined, JSON.stringify(r));
        for (const name of [...sessions, 'handoff']) {
          const file = path.join(home, `${name}.pid`);
          const deadline = Date.now() + 10000;
          while (!(fs.existsSync(file) && fs.readFileSync(file, 'utf8').trim()) && Date.now() < deadline) await sleep(50);
          pids[name] = Number(fs.readFileSync(file, 'utf8'));
          assert.ok(processAlive(pids[name]), `${way}: ${name} runs`);
        }
        const { handoff, ...ended } = pids;
        const asked = Date.now();
        await close(app, pid);
        if (way === 'the page is reloaded') {
          assert.deepEqual(await waitGone(ended, 5000), {}, `${way}: left running`);
        } else {
          assert.deepEqual(await waitGone({ app: pid }, 10000), {}, `${way}: the application did not end`);
          assert.deepEqual(await waitGone(ended, 500), {}, `${way}: left running`);
        }
        console.log(`[figure] ${way}: everything the sessions started ended ${Date.now() - asked} ms after`);
        assert.ok(processAlive(handoff), `${way}: the hand-off was ended`);
      } finally {
        killLeft(pids);
        await app.stop();
      }
    }
  });

  test('nothing of an agent that fights its end outlives a reload or SIGTERM, with cgroups and by signals alone', async () => {
    // scripts/stand-ins/escaping-agent: its TERM handler starts a helper in a
    // session of its own with an empty environment, parted from it at once;
    // a descendant, also in a session of its own with an empty environment,
    // keeps forking away (a new pid every few milliseconds).
    const agent = path.join(repoRoot, 'scripts/stand-ins/escaping-agent');
    const ways = {
      'cgroups, the page is reloaded': {},
      'cgroups, SIGTERM arrives': {},
      'signals, the page is reloaded': { NALVO_CGROUPS: 'off' },
      'signals, SIGTERM arrives': { NALVO_CGROUPS: 'off' },
    };
    for (const [way, env] of Object.entries(ways)) {
      const home = freshHome('fights');
      const dir = path.join(home, 'work');
      fs.mkdirSync(dir);
      const app = await launch({ home, env });
      try {
        const pid = await appPid(app.driver);
        const r = await inPage(app.driver, (ipc, d, program) => ipc.invoke('acp_spawn', { workspace: d, program, args: [] }),
          dir, agent);
        assert.equal(r.rejected, undefined, JSON.stringify(r));
        // The agent, its sleep and a generation of the fork-hopper (which a
        // listing may miss while it changes hands).
        let seen = 0;
        for (const until = Date.now() + 10000; seen < 3 && Date.now() < until; await sleep(20)) {
          seen = Math.max(seen, runningIn(dir).length);
        }
        assert.ok(seen >= 3, `${way}: the agent and its fork-hopper run`);

        const asked = Date.now();
        if (way.endsWith('reloaded')) {
          await app.driver.executeScript('location.reload()');
        } else {
          process.kill(pid, 'SIGTERM');
        }
        const { left, ms } = await waitUntilNothingIn(dir, 3000, asked);
        assert.deepEqual(left, [], `${way}: still running ${ms} ms after`);
        console.log(`[figure] ${way}: nothing of the agent left ${ms} ms after`);
        if (!way.endsWith('reloaded')) assert.deepEqual(await waitGone({ app: pid }, 10000), {}, `${way}: the application did not end`);
      } finally {
        endAllIn(dir);
        await app.stop();
      }
    }
  });

  test('start-up failures end the process with status 101 and say why', () => {
    const home = freshHome('fail');
    const cases = [
      [{ DISPLAY: '', WAYLAND_DISPLAY: '' }, /^fatal: running the application failed: /m],
      [{ NALVO_TEST_FAIL_CONTEXT: '1' },
        /failed: context build failure[^\n]*\nthe generated application context failed during its creation$/m],
    ];
    for (const [env, message] of cases) {
      const r = spawnSync(appPath, [], { env: { ...process.env, HOME: home, ...env }, encoding: 'utf8', timeout: 20000 });
      assert.equal(r.status, 101, JSON.stringify(env) + r.stderr);
      assert.match(r.stderr, message);
    }
  });

  test('ends with status 0 when asked to terminate', () => {
    const home = freshHome('term');
    const r = spawnSync('bash', ['-c',
      `"$0" & pid=$!; xdotool search --sync --onlyvisible --pid $pid >/dev/null; kill -TERM $pid; wait $pid`, appPath], {
      env: { ...process.env, HOME: home }, encoding: 'utf8', timeout: 20000,
    });
    assert.equal(r.status, 0, r.stderr);
  });
});
