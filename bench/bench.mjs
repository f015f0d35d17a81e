// Measures the desktop host: start-up to first paint, memory of the host and
// its web processes, bridge round trips and host event throughput.
// Run through bench/run.sh (needs a test build, see there).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { appPath, freshHome, inPage, launch, sleep } from '../e2e/lib/app.js';

const STARTS = 5;
const ROUND_TRIPS = 1000;
const EVENTS = 100000;
const EVENT_BYTES = 200;

const median = (xs) => percentile(xs, 50);
function percentile(xs, p) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
}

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

async function startOnce(withMemory) {
  const home = freshHome('bench');
  const timings = path.join(home, 'timings.json');
  const app = spawn(appPath, [], { env: { ...process.env, HOME: home, NALVO_TEST_TIMINGS: timings }, stdio: 'ignore' });
  const exited = new Promise((r) => app.on('exit', r));
  const deadline = Date.now() + 30000;
  while (!fs.existsSync(timings) || fs.readFileSync(timings, 'utf8').trim() === '') {
    if (Date.now() > deadline) throw new Error('the window did not paint within 30 s');
    await sleep(20);
  }
  const t = JSON.parse(fs.readFileSync(timings, 'utf8'));
  let memory = null;
  if (withMemory) {
    await sleep(3000); // let the page settle
    memory = processTree(app.pid).map((p) => ({ ...p, pssMiB: (pssKiB(p.pid) ?? 0) / 1024 }));
  }
  app.kill('SIGTERM');
  await exited;
  return { ...t, memory };
}

async function main() {
  console.log(`nalvo-workspace benchmark (${appPath})`);

  const paints = [];
  const loads = [];
  let memory;
  for (let i = 0; i < STARTS; i++) {
    const r = await startOnce(i === STARTS - 1);
    paints.push(r.first_paint_ms);
    loads.push(r.load_finished_ms);
    if (r.memory) memory = r.memory;
  }
  console.log(`start-up, ${STARTS} launches (ms from process start):`);
  console.log(`  page loaded   median ${median(loads).toFixed(0)}  min ${Math.min(...loads).toFixed(0)}  max ${Math.max(...loads).toFixed(0)}`);
  console.log(`  first paint   median ${median(paints).toFixed(0)}  min ${Math.min(...paints).toFixed(0)}  max ${Math.max(...paints).toFixed(0)}`);
  console.log('memory after start (proportional set size):');
  for (const p of memory) console.log(`  ${p.name.padEnd(22)} pid ${String(p.pid).padEnd(8)} ${p.pssMiB.toFixed(1)} MiB`);
  console.log(`  ${'total'.padEnd(35)} ${memory.reduce((s, p) => s + p.pssMiB, 0).toFixed(1)} MiB`);

  const app = await launch();
  try {
    const trips = await inPage(app.driver, async (ipc, n) => {
      const times = [];
      for (let i = 0; i < 20; i++) await ipc.invoke('plugin:path|resolve_directory', { directory: 21 });
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        await ipc.invoke('plugin:path|resolve_directory', { directory: 21 });
        times.push(performance.now() - t0);
      }
      return times;
    }, ROUND_TRIPS);
    console.log(`bridge round trips, ${ROUND_TRIPS} sequential (plugin:path|resolve_directory):`);
    console.log(`  median ${median(trips.value).toFixed(3)} ms  p99 ${percentile(trips.value, 99).toFixed(3)} ms`);

    // Payload {"seq":N,"data":"xxx…"} of about EVENT_BYTES bytes.
    const padding = EVENT_BYTES - '{"data":"","seq":99999}'.length;
    const burst = await inPage(app.driver, async (ipc, n, pad) => {
      let got = 0;
      let inOrder = true;
      let frames = 0;
      let counting = true;
      const frame = () => { frames++; if (counting) requestAnimationFrame(frame); };
      requestAnimationFrame(frame);
      let finish;
      const all = new Promise((r) => { finish = r; });
      const off = await ipc.listen('bench:event', (e) => {
        if (e.payload.seq !== got) inOrder = false;
        got++;
        if (got === n) finish(performance.now());
      });
      const t0 = performance.now();
      const emitted = await ipc.invoke('nalvo_test', { op: 'emit', event: 'bench:event', count: n, padding: pad });
      const tEnd = await Promise.race([all, new Promise((r) => setTimeout(() => r(null), 60000))]);
      counting = false;
      await off();
      return { got, inOrder, ms: tEnd === null ? null : tEnd - t0, emitSeconds: emitted.seconds, frames };
    }, EVENTS, padding);
    const b = burst.value;
    console.log(`host events, ${EVENTS} of ${EVENT_BYTES} bytes from a worker thread:`);
    console.log(`  delivered ${b.got} in order: ${b.inOrder}  in ${b.ms?.toFixed(0)} ms  => ${b.ms ? Math.round(b.got / (b.ms / 1000)) : 0} events/s`);
    console.log(`  emitting took ${(b.emitSeconds * 1000).toFixed(0)} ms on the worker; the page painted ${b.frames} frames meanwhile`);
  } finally {
    await app.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
