// Agents that flood their output, in the real window: the stand-in agent that
// writes numbered lines as fast as they are read, a receiver in the page that
// checks every line arrives once and in order, and the host's memory.
import fs from 'node:fs';
import path from 'node:path';

import { inPage, repoRoot } from './app.js';

/** scripts/stand-ins/flood-agent BYTES COUNT [SECONDS]: lines "<n> xxx…", then "end <count>", then echoes its input. */
export const floodAgent = path.join(repoRoot, 'scripts/stand-ins/flood-agent');

/** The host process's resident memory now and at its peak so far (MiB). */
export function hostMemory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]) / 1024;
  return { rss: field('VmRSS'), peak: field('VmHWM') };
}

/**
 * Installs the page's receiver of agent lines as window.__flood: for each
 * agent id, `next` (the number the next flooded line must carry), `bad`
 * (lines out of order or shorter than `lineBytes`), `end` (the count its
 * "end" line gave, once it came) and `endAt`; `echoes` maps every other line
 * to when it arrived (performance.now()). With `busyMsPerMiB`, the page spends
 * that long on each MiB it receives, as a page with more to do would.
 */
export async function startFloodReceiver(driver, { lineBytes, busyMsPerMiB = 0 }) {
  const r = await inPage(driver, async (ipc, bytes, busy) => {
    const flood = { agents: {}, echoes: {} };
    window.__flood = flood;
    await ipc.listen('acp:message', (e) => {
      const { id, payload: line } = e.payload;
      const at = performance.now();
      const space = line.indexOf(' ');
      const head = line.slice(0, space);
      if (head === 'end') {
        const a = (flood.agents[id] ??= { next: 0, bad: 0, end: null });
        a.end = Number(line.slice(space + 1));
        a.endAt = at;
      } else if (/^\d+$/.test(head)) {
        const a = (flood.agents[id] ??= { next: 0, bad: 0, end: null });
        if (Number(head) !== a.next || line.length - space - 1 !== bytes) a.bad++;
        a.next = Number(head) + 1;
        a.lastAt = at;
      } else {
        flood.echoes[line] = at;
      }
      if (busy) {
        const until = at + (busy * line.length) / 1048576;
        while (performance.now() < until);
      }
    });
    return true;
  }, lineBytes, busyMsPerMiB);
  if (!r.value) throw new Error(`the flood receiver did not start: ${JSON.stringify(r)}`);
}

/** What the receiver has seen of each agent so far (small: no lines). */
export async function floodSeen(driver) {
  return driver.executeScript('return window.__flood');
}
