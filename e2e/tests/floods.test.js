// An agent that writes far more than the page takes in: the host holds only a
// bounded part of it (the agent waits on its own writes meanwhile), and once
// the flood stops every line has arrived, once and in order. A line longer
// than the host carries is not delivered, yet a request in it is answered.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import fs from 'node:fs';
import path from 'node:path';

import { appPid, inPage, launch, sleep } from '../lib/app.js';
import { agentEnv, savedAgentHome, sendPrompt, shot, waitForChat, waitIdle, waitInPage } from '../lib/agents.js';
import { floodAgent, floodSeen, hostMemory, startFloodReceiver } from '../lib/floods.js';

const LINE_BYTES = 1 << 20;
const LINES = 300;
// The page spends this long on each MiB, so that the agent writes several
// times faster than the page takes in.
const BUSY_MS_PER_MIB = 20;
// The host's peak may grow this much at most: a bounded share of the flood,
// not the flood.
const GROWTH_BOUND_MIB = 150;
// Past this the flood is stopped: a build without a bound would take the
// machine's memory.
const ABORT_MIB = 1500;

describe('floods', () => {
  test('an agent flooding 1 MiB lines keeps the host bounded, and every line arrives in order', { timeout: 200000 }, async (t) => {
    const app = await launch();
    try {
      const pid = await appPid(app.driver);
      await startFloodReceiver(app.driver, { lineBytes: LINE_BYTES, busyMsPerMiB: BUSY_MS_PER_MIB });
      const before = hostMemory(pid);
      const spawned = await inPage(app.driver, (ipc, dir, program, bytes, count) =>
        ipc.invoke('acp_spawn', { workspace: dir, program, args: [String(bytes), String(count)] }),
      app.home, floodAgent, LINE_BYTES, LINES);
      const id = spawned.value;
      assert.ok(id, JSON.stringify(spawned));

      let seen;
      let aborted = false;
      const started = Date.now();
      for (;;) {
        seen = (await floodSeen(app.driver)).agents[id];
        if (seen && seen.end !== null && seen.next === seen.end) break;
        if (hostMemory(pid).rss - before.rss > ABORT_MIB) {
          aborted = true;
          break;
        }
        if (Date.now() - started > 150000) break;
        await sleep(200);
      }
      const after = hostMemory(pid);
      await inPage(app.driver, (ipc, agent) => ipc.invoke('acp_kill', { id: agent }), id);
      const growth = after.peak - before.peak;
      t.diagnostic(`host peak ${before.peak.toFixed(0)} → ${after.peak.toFixed(0)} MiB (+${growth.toFixed(0)}) ` +
        `while ${LINES} lines of 1 MiB went through in ${Date.now() - started} ms; seen ${JSON.stringify(seen)}`);
      assert.ok(!aborted, `the host grew past ${ABORT_MIB} MiB: the flood was stopped`);
      assert.ok(growth < GROWTH_BOUND_MIB, `the host's peak grew ${growth.toFixed(0)} MiB`);
      assert.deepEqual({ next: seen?.next, bad: seen?.bad, end: seen?.end }, { next: LINES, bad: 0, end: LINES });
    } finally {
      await app.stop();
    }
  });

  // A control byte is six bytes of JSON text: the host weighs a line by that,
  // skips one over the cap without keeping it, and delivers one under it
  // without copies of it.
  const CONTROL_LINES = [
    { bytes: 60 << 20, delivered: false, growthBoundMiB: 100 },
    { bytes: 8 << 20, delivered: true, growthBoundMiB: 250 },
  ];
  for (const { bytes, delivered, growthBoundMiB } of CONTROL_LINES) {
    test(`an agent line of ${bytes >> 20} MiB of control bytes is ${delivered ? 'delivered' : 'skipped'} with the host bounded`, { timeout: 200000 }, async (t) => {
      const app = await launch();
      try {
        const pid = await appPid(app.driver);
        await app.driver.manage().setTimeouts({ script: 150000 });
        const before = hostMemory(pid);
        let peak = before.peak;
        const sampler = setInterval(() => {
          try {
            peak = Math.max(peak, hostMemory(pid).peak);
            if (hostMemory(pid).rss - before.rss > ABORT_MIB) process.kill(pid, 'SIGKILL');
          } catch { /* gone */ }
        }, 50);
        const r = await inPage(app.driver, async (ipc, dir, n) => {
          let longest = 0;
          let after = false;
          const errors = [];
          await ipc.listen('acp:message', (e) => {
            if (e.payload.payload === 'after') after = true;
            else longest = Math.max(longest, e.payload.payload.length);
          });
          await ipc.listen('acp:stderr', (e) => errors.push(e.payload.payload));
          const id = await ipc.invoke('acp_spawn', {
            workspace: dir, program: 'sh',
            args: ['-c', `head -c ${n} /dev/zero | tr '\\000' '\\001'; echo; echo after; exec sleep 600`],
          });
          const t0 = performance.now();
          while (!after && performance.now() - t0 < 120000) await new Promise((res) => setTimeout(res, 20));
          await ipc.invoke('acp_kill', { id });
          return { after, longest, errors };
        }, app.home, bytes).finally(() => clearInterval(sampler));
        peak = Math.max(peak, hostMemory(pid).peak);
        const growth = peak - before.peak;
        t.diagnostic(`host peak ${before.peak.toFixed(0)} → ${peak.toFixed(0)} MiB (+${growth.toFixed(0)}) ` +
          `for a ${bytes >> 20} MiB control-byte line; ${JSON.stringify({ ...r.value, errors: r.value?.errors.length })}`);
        assert.equal(r.value?.after, true, JSON.stringify(r));
        if (delivered) {
          assert.equal(r.value.longest, bytes);
          assert.deepEqual(r.value.errors, []);
        } else {
          assert.equal(r.value.longest, 0);
          assert.equal(r.value.errors.length, 1);
          assert.match(r.value.errors[0], new RegExp(`^agent output line of ${bytes} bytes \\(${bytes * 6 + 2} bytes as JSON text\\) not delivered`));
        }
        assert.ok(growth < growthBoundMiB, `the host's peak grew ${growth.toFixed(0)} MiB`);
      } finally {
        await app.stop();
      }
    });
  }

  // 17 MiB of quotes to write: 34 MiB of JSON from the agent, twice that once
  // the host escapes it again for the page, over its cap of 64 MiB.
  test('an agent\'s request over the line cap gets an error answer for its id, and the chat says so', { timeout: 150000 }, async () => {
    const { home, agent } = savedAgentHome('oversized');
    const app = await launch({ home, env: agentEnv({ delayMs: 5 }) });
    try {
      await waitInPage(app.driver, `() => { const row = document.querySelector('[data-testid=agent-row]');
          return !!row && !row.querySelector('[data-testid=row-connecting]'); }`, 30000, 'the saved agent never came back');
      await sendPrompt(app.driver, '/oversized');
      const chat = await waitForChat(app.driver, /The write of 17 MiB of quotes was answered with error -32600: Message too long for the client: \d+ bytes/, 90000);
      assert.match(chat, /The agent sent a request fs\/write_text_file of 34 MiB, too long for this app: it was refused, and the agent was told\./);
      await waitIdle(app.driver);
      await shot(app.driver, 'floods-oversized-request');
      assert.equal(fs.existsSync(path.join(agent.workspace, 'oversized.txt')), false);
      // The agent is not left waiting: its next turn goes as usual.
      await sendPrompt(app.driver, 'still there?');
      await waitForChat(app.driver, 'You said: still there?');
    } finally {
      await app.stop();
    }
  });
});

