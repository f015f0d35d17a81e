// Agents that flood or never read, in the real window: the host's memory while
// 8 agents write 1 MiB lines as fast as they can for 30 s, the CPU time its
// agents' reader threads spend on each line, how long a path lookup and a
// ninth agent's echo take meanwhile, how long after the flood every line has
// arrived; and with 20 agents that never read, each with a
// 1 MiB message pending, how long a path lookup and another agent's echo take;
// the host's memory while an agent writes one line of control bytes (six
// bytes of JSON text each); and a terminal printing 10 MB of random bytes:
// how long, in how many events, and path lookups meanwhile.
// Used by the "faults" section of bench.mjs.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

import { appPid, inPage, launch, sleep } from '../e2e/lib/app.js';
import { floodAgent, floodSeen, hostMemory, startFloodReceiver } from '../e2e/lib/floods.js';

export const FLOOD_AGENTS = 8;
export const FLOOD_SECONDS = 30;
export const FLOOD_LINE_BYTES = 1 << 20;
export const STUCK_AGENTS = 20;
export const STUCK_BYTES = 1 << 20;
// A build whose host grows past this is stopped (and reported so).
export const MEMORY_CAP_MIB = 2048;
// How long the lines still under way may take to arrive once the flood stops.
const DRAIN_LIMIT_MS = 120000;

export function percentile(xs, p) {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  if (s.length === 0) return NaN;
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil((p / 100) * s.length) - 1))];
}

const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
// The name the host gives each agent session's thread, which reads its output.
const READER_THREAD = 'nalvo-agent';

/**
 * CPU time (user + system, in clock ticks) of each of the process's threads
 * named READER_THREAD, by thread id.
 */
function readerTicks(pid) {
  const out = new Map();
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tasks) {
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    } catch {
      continue;  // the thread ended meanwhile
    }
    // "tid (comm) state ppid …": the name may hold spaces, the fields after it do not.
    const close = stat.lastIndexOf(')');
    if (stat.slice(stat.indexOf('(') + 1, close) !== READER_THREAD) continue;
    const fields = stat.slice(close + 2).split(' ');
    out.set(tid, Number(fields[11]) + Number(fields[12]));  // utime, stime: fields 14 and 15 of stat
  }
  return out;
}

/**
 * One flood in a fresh window of `binary`: {peakMiB, growthMiB, readerMs (CPU
 * time of the agents' reader threads), lookup: [ms], echo: [ms], drainMs,
 * lines, bad, stoppedAt (s, when the host passed the cap)}.
 */
export async function floodOnce(binary) {
  const app = await launch({ binary });
  let stoppedAt = null;
  let sampler;
  try {
    await app.driver.manage().setTimeouts({ script: (FLOOD_SECONDS * 1000) + DRAIN_LIMIT_MS + 60000 });
    const pid = await appPid(app.driver);
    await startFloodReceiver(app.driver, { lineBytes: FLOOD_LINE_BYTES });
    const before = hostMemory(pid);
    const t0 = Date.now();
    let peak = before.peak;
    // The last CPU time seen of each reader thread: a thread's figures go with
    // it when its agent is killed at the end, after it has read everything.
    const readers = new Map();
    const sampleReaders = () => {
      for (const [tid, ticks] of readerTicks(pid)) readers.set(tid, Math.max(ticks, readers.get(tid) ?? 0));
    };
    const readerMs = () => ([...readers.values()].reduce((s, t) => s + t, 0) * 1000) / TICKS_PER_SECOND;
    // The host is watched from here: a build that grows past the cap is
    // stopped before it takes the machine's memory.
    sampler = setInterval(() => {
      try {
        sampleReaders();
        const now = hostMemory(pid);
        peak = Math.max(peak, now.peak);
        if (now.rss > MEMORY_CAP_MIB && stoppedAt === null) {
          stoppedAt = (Date.now() - t0) / 1000;
          process.kill(pid, 'SIGKILL');
        }
      } catch { /* gone */ }
    }, 50);
    const run = await inPage(app.driver, async (ipc, dir, program, agents, bytes, seconds, drainLimit) => {
      const flood = window.__flood;
      const spawn = (args) => ipc.invoke('acp_spawn', { workspace: dir, program, args });
      const quiet = await spawn(['0', '0']);
      const start = performance.now();
      const ids = [];
      // Each agent stops writing `seconds` after its start (within a few ms
      // after its acp_spawn is answered).
      const stops = [];
      for (let i = 0; i < agents; i++) {
        ids.push(await spawn([String(bytes), '1000000', String(seconds)]));
        stops.push(performance.now() + seconds * 1000);
      }
      const stopsAt = start + seconds * 1000;
      const lookup = [];
      const pings = [];
      let k = 0;
      // Path lookups one after another, and an echo of the quiet agent every
      // 200 ms, while the flood lasts.
      const lookups = (async () => {
        while (performance.now() < stopsAt) {
          const t = performance.now();
          await ipc.invoke('plugin:path|resolve_directory', { directory: 21 });
          lookup.push(performance.now() - t);
          await new Promise((r) => setTimeout(r, 20));
        }
      })();
      while (performance.now() < stopsAt) {
        const text = `ping ${k++}`;
        pings.push([text, performance.now()]);
        ipc.invoke('acp_send', { id: quiet, payload: text }).catch(() => {});
        await new Promise((r) => setTimeout(r, 200));
      }
      await lookups;
      const done = () => ids.every((id) => flood.agents[id] && flood.agents[id].end !== null
        && flood.agents[id].next === flood.agents[id].end);
      while (!done() && performance.now() < stopsAt + drainLimit) await new Promise((r) => setTimeout(r, 5));
      // How long after its own flood stopped each agent's last line arrived.
      const drained = Math.max(...ids.map((id, i) => (flood.agents[id]?.endAt ?? Infinity) - stops[i]));
      const echo = pings.map(([text, at]) => (flood.echoes[text] === undefined ? null : flood.echoes[text] - at));
      const seen = ids.map((id) => flood.agents[id] ?? { next: 0, bad: 0, end: null });
      return {
        ids: [...ids, quiet], lookup, echo, drainMs: done() ? drained : null,
        lines: seen.reduce((s, a) => s + a.next, 0), bad: seen.reduce((s, a) => s + a.bad, 0),
      };
    }, app.home, floodAgent, FLOOD_AGENTS, FLOOD_LINE_BYTES, FLOOD_SECONDS, DRAIN_LIMIT_MS).catch((e) => ({ error: e }));
    clearInterval(sampler);
    if (stoppedAt !== null || !run.value) return { stoppedAt, peakMiB: peak, growthMiB: peak - before.peak };
    // Every line has arrived: the readers are idle, and are read once more
    // while they still run.
    sampleReaders();
    await inPage(app.driver, async (ipc, ids) => {
      for (const id of ids) await ipc.invoke('acp_kill', { id }).catch(() => {});
    }, run.value.ids);
    const after = hostMemory(pid);
    peak = Math.max(peak, after.peak);
    return { ...run.value, readerMs: readerMs(), peakMiB: peak, growthMiB: peak - before.peak, stoppedAt };
  } finally {
    clearInterval(sampler);
    await app.stop();
  }
}

/**
 * STUCK_AGENTS agents that never read, each sent STUCK_BYTES (not awaited),
 * then `samples` path lookups and echoes of another agent, 100 ms apart:
 * {lookup: [ms], echo: [ms]}, in the order taken.
 */
export async function stuckOnce(binary, samples = 20) {
  const app = await launch({ binary });
  try {
    await app.driver.manage().setTimeouts({ script: 300000 });
    await startFloodReceiver(app.driver, { lineBytes: 0 });
    return (await inPage(app.driver, async (ipc, dir, program, agents, bytes, n) => {
      const flood = window.__flood;
      const quiet = await ipc.invoke('acp_spawn', { workspace: dir, program, args: ['0', '0'] });
      const stuck = [];
      for (let i = 0; i < agents; i++) {
        stuck.push(await ipc.invoke('acp_spawn', { workspace: dir, program: 'sh', args: ['-c', 'exec sleep 600'] }));
      }
      const payload = 'x'.repeat(bytes);
      const pending = stuck.map((id) => ipc.invoke('acp_send', { id, payload }).then(() => 'ok', (e) => String(e)));
      await new Promise((r) => setTimeout(r, 500));
      const lookup = [];
      const echo = [];
      for (let i = 0; i < n; i++) {
        let t = performance.now();
        await ipc.invoke('plugin:path|resolve_directory', { directory: 21 });
        lookup.push(performance.now() - t);
        const text = `echo ${i}`;
        t = performance.now();
        await ipc.invoke('acp_send', { id: quiet, payload: text });
        while (flood.echoes[text] === undefined && performance.now() - t < 60000) {
          await new Promise((r) => setTimeout(r, 1));
        }
        echo.push(flood.echoes[text] === undefined ? null : flood.echoes[text] - t);
        await new Promise((r) => setTimeout(r, 100));
      }
      for (const id of [...stuck, quiet]) await ipc.invoke('acp_kill', { id }).catch(() => {});
      await Promise.all(pending);
      return { lookup, echo };
    }, app.home, floodAgent, STUCK_AGENTS, STUCK_BYTES, samples)).value;
  } finally {
    await app.stop();
  }
}

// One agent line of control bytes over the output line's cap (skipped), and
// one under it (delivered: 60 MiB of JSON text).
export const CONTROL_LINES = [['60 MiB (skipped)', 60 << 20], ['10 MiB (delivered)', 10 << 20]];
export const BINARY_BYTES = 10_000_000;

/**
 * For each of CONTROL_LINES, in a fresh window: an agent writes the line of
 * 0x01 bytes, then "after"; {[name]: {growthMiB, ms, delivered}}.
 */
export async function controlLinesOnce(binary) {
  const out = {};
  for (const [name, bytes] of CONTROL_LINES) {
    const app = await launch({ binary });
    try {
      await app.driver.manage().setTimeouts({ script: 180000 });
      const pid = await appPid(app.driver);
      const before = hostMemory(pid);
      const r = (await inPage(app.driver, async (ipc, dir, n) => {
        let delivered = 0;
        let after = null;
        const t0 = performance.now();
        await ipc.listen('acp:message', (e) => {
          if (e.payload.payload === 'after') after = performance.now();
          else delivered = Math.max(delivered, e.payload.payload.length);
        });
        const id = await ipc.invoke('acp_spawn', {
          workspace: dir, program: 'sh',
          args: ['-c', `head -c ${n} /dev/zero | tr '\\000' '\\001'; echo; echo after; exec sleep 600`],
        });
        while (after === null && performance.now() - t0 < 150000) await new Promise((res) => setTimeout(res, 20));
        await ipc.invoke('acp_kill', { id }).catch(() => {});
        return { ms: after === null ? null : after - t0, delivered };
      }, app.home, bytes)).value;
      out[name] = { ...r, growthMiB: hostMemory(pid).peak - before.peak };
    } finally {
      await app.stop();
    }
    await sleep(1000);
  }
  return out;
}

/**
 * A terminal prints BINARY_BYTES random bytes, path lookups one after another
 * meanwhile: {ms (until the marker after them arrived), events, lookup: [ms]}.
 */
export async function binaryTerminalOnce(binary) {
  const app = await launch({ binary, env: { SHELL: '/bin/sh' } });
  try {
    await app.driver.manage().setTimeouts({ script: 180000 });
    return (await inPage(app.driver, async (ipc, dir, n) => {
      let events = 0;
      let done = null;
      let id = null;
      await ipc.listen('pty:data', (e) => {
        if (e.payload.id !== id) return;
        events++;
        if (e.payload.content.includes('END42DONE')) done = performance.now();
      });
      const t0 = performance.now();
      id = await ipc.invoke('pty_spawn', {
        workspace: dir, command: `head -c ${n} /dev/urandom; sleep 0.3; echo END$((40+2))DONE`,
      });
      const lookup = [];
      while (done === null && performance.now() - t0 < 150000) {
        const t = performance.now();
        await ipc.invoke('plugin:path|resolve_directory', { directory: 21 });
        lookup.push(performance.now() - t);
        await new Promise((res) => setTimeout(res, 20));
      }
      await ipc.invoke('pty_kill', { id }).catch(() => {});
      return { ms: done === null ? null : done - t0, events, lookup };
    }, app.home, BINARY_BYTES)).value;
  } finally {
    await app.stop();
  }
}

const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : '-');
/** "median [min-max]" of the finite values. */
function spread(xs, digits = 0) {
  const v = xs.filter(Number.isFinite);
  if (v.length === 0) return '-';
  return `${fmt(percentile(v, 50), digits)} [${fmt(Math.min(...v), digits)}-${fmt(Math.max(...v), digits)}]`;
}

const loadAverage = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

/**
 * Runs the measurements for each of `builds` ([name, binary]), alternated
 * round by round, and prints medians over the rounds with their ranges. With
 * `floodOnly`, only the 8 agents' flood (the other parts take minutes more).
 */
export async function floodFaults(builds, rounds, { floodOnly = false } = {}) {
  const floods = Object.fromEntries(builds.map(([name]) => [name, []]));
  const stuck = Object.fromEntries(builds.map(([name]) => [name, []]));
  const loadBefore = loadAverage();
  for (let i = 0; i < rounds; i++) {
    for (const [name, binary] of i % 2 === 0 ? builds : [...builds].reverse()) {
      floods[name].push(await floodOnce(binary));
      await sleep(1000);
      if (floodOnly) continue;
      stuck[name].push(await stuckOnce(binary));
      await sleep(1000);
    }
  }
  const names = builds.map(([name]) => name);
  const row = (title, cell) => console.log(`  ${title.padEnd(44)}${names.map((n) => ` ${cell(n).padStart(23)}`).join('')}`);
  console.log(`${FLOOD_AGENTS} agents writing ${FLOOD_LINE_BYTES >> 20} MiB lines as fast as they are read for ` +
    `${FLOOD_SECONDS} s, a ninth echoing every 200 ms, path lookups meanwhile; ${rounds} rounds alternated ` +
    '(medians of the rounds [min-max]):');
  console.log(`  ${''.padEnd(44)}${names.map((n) => n.padStart(24)).join('')}`);
  const survived = (n) => floods[n].filter((r) => r.stoppedAt === null);
  const of = (n, pick, digits = 0) => spread(survived(n).map(pick), digits);
  row(`host stopped at ${MEMORY_CAP_MIB} MiB (runs; after s)`, (n) => {
    const stopped = floods[n].filter((r) => r.stoppedAt !== null);
    return stopped.length === 0 ? 'never' : `${stopped.length} of ${floods[n].length}; ${spread(stopped.map((r) => r.stoppedAt), 1)}`;
  });
  row('host peak (MiB)', (n) => of(n, (r) => r.peakMiB));
  row('host peak growth (MiB)', (n) => of(n, (r) => r.growthMiB));
  row('agents\' reader threads, CPU per line (ms)', (n) => of(n, (r) => r.readerMs / r.lines, 2));
  row('agents\' reader threads, CPU in all (s)', (n) => of(n, (r) => r.readerMs / 1000, 1));
  row('path lookup p50 (ms)', (n) => of(n, (r) => percentile(r.lookup, 50), 1));
  row('path lookup p99 (ms)', (n) => of(n, (r) => percentile(r.lookup, 99), 1));
  row('path lookups taken', (n) => of(n, (r) => r.lookup.length));
  row('ninth agent\'s echo p50 (ms)', (n) => of(n, (r) => percentile(r.echo, 50), 1));
  row('ninth agent\'s echo max (ms)', (n) => of(n, (r) => percentile(r.echo, 100), 1));
  row('echoes missing', (n) => of(n, (r) => r.echo.filter((x) => x === null).length));
  row('every line arrived, after the flood (ms)', (n) => of(n, (r) => r.drainMs ?? NaN));
  row('flooded lines delivered (1 MiB each)', (n) => of(n, (r) => r.lines));
  row('lines out of order or cut', (n) => of(n, (r) => r.bad));
  if (floodOnly) {
    console.log(`  (faults-flood: load average ${loadBefore} at the start, ${loadAverage()} at the end)`);
    return;
  }
  console.log(`${STUCK_AGENTS} agents that never read, each with a ${STUCK_BYTES >> 20} MiB send pending; 20 samples ` +
    `100 ms apart; ${rounds} rounds alternated (ms; medians of the rounds [min-max]):`);
  console.log(`  ${''.padEnd(44)}${names.map((n) => n.padStart(24)).join('')}`);
  const st = (n, key, pick) => spread(stuck[n].map((r) => pick(r[key])), 1);
  row('path lookup, first', (n) => st(n, 'lookup', (xs) => xs[0]));
  row('path lookup p50', (n) => st(n, 'lookup', (xs) => percentile(xs, 50)));
  row('path lookup max', (n) => st(n, 'lookup', (xs) => percentile(xs, 100)));
  row('another agent\'s echo, first', (n) => st(n, 'echo', (xs) => xs[0] ?? NaN));
  row('another agent\'s echo p50', (n) => st(n, 'echo', (xs) => percentile(xs, 50)));
  row('another agent\'s echo max', (n) => st(n, 'echo', (xs) => percentile(xs, 100)));

  const lines = Object.fromEntries(builds.map(([name]) => [name, []]));
  const binaryRuns = Object.fromEntries(builds.map(([name]) => [name, []]));
  for (let i = 0; i < rounds; i++) {
    for (const [name, binary] of i % 2 === 0 ? builds : [...builds].reverse()) {
      lines[name].push(await controlLinesOnce(binary));
      binaryRuns[name].push(await binaryTerminalOnce(binary));
      await sleep(1000);
    }
  }
  console.log(`one agent line of 0x01 bytes, then "after"; ${rounds} launches each, alternated (medians of the rounds [min-max]):`);
  console.log(`  ${''.padEnd(44)}${names.map((n) => n.padStart(24)).join('')}`);
  for (const [kind] of CONTROL_LINES) {
    row(`${kind}: host peak growth (MiB)`, (n) => spread(lines[n].map((r) => r[kind].growthMiB)));
    row(`${kind}: until "after" (ms)`, (n) => spread(lines[n].map((r) => r[kind].ms ?? NaN)));
    row(`${kind}: longest line delivered (chars)`, (n) => spread(lines[n].map((r) => r[kind].delivered)));
  }
  console.log(`a terminal printing ${BINARY_BYTES / 1e6} MB of random bytes, path lookups meanwhile; ${rounds} launches ` +
    'each, alternated (medians of the rounds [min-max]):');
  console.log(`  ${''.padEnd(44)}${names.map((n) => n.padStart(24)).join('')}`);
  row('until all arrived (ms)', (n) => spread(binaryRuns[n].map((r) => r.ms ?? NaN)));
  row('pty:data events', (n) => spread(binaryRuns[n].map((r) => r.events)));
  row('path lookup p50 (ms)', (n) => spread(binaryRuns[n].map((r) => percentile(r.lookup, 50)), 1));
  row('path lookup p99 (ms)', (n) => spread(binaryRuns[n].map((r) => percentile(r.lookup, 99)), 1));
}
