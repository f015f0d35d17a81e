// An agent that writes far more than the page takes in: the host holds only a
// bounded part of it (the agent waits on its own writes meanwhile), and once
// the flood stops every line has arrived, once and in order.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { appPid, inPage, launch, sleep } from '../lib/app.js';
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
});
