import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { heldWhile, inPage, launch, listenOn, sleep } from '../lib/app.js';

const GRAPH_PORT = 9749;
// The bridge's key for this run (test builds take it from the environment),
// so that a script here can post as the bridge's gate does.
const KEY = 'feedc0de'.repeat(8);

describe('the page bridge', () => {
  let app;
  before(async () => { app = await launch({ env: { NALVO_TEST_BRIDGE_KEY: KEY } }); });
  after(async () => app && app.stop());

  test('answers the home folder and real commands with one JSON value', async () => {
    const home = await inPage(app.driver, (ipc) => ipc.invoke('plugin:path|resolve_directory', { directory: 21 }));
    assert.deepEqual(home, { value: app.home });

    const file = path.join(app.home, 'notes', 'hello.txt');
    const text = 'olá \u2028 mundo — 1.5 ' + 'x'.repeat(1000);
    const wrote = await inPage(app.driver, (ipc, p, t) => ipc.invoke('write_file_content', { path: p, content: t }),
      file, text);
    assert.deepEqual(wrote, { value: null }, 'a command without result answers null');
    assert.equal(fs.readFileSync(file, 'utf8'), text);
    const read = await inPage(app.driver, (ipc, p) => ipc.invoke('read_file_content', { path: p }), file);
    assert.deepEqual(read, { value: text });

    // Commands whose lane is fixed by their name: the state file's. Both calls
    // leave in one turn of the page's loop, so the page's own saves (made on a
    // timer) come before the pair or after it, never between.
    const state = JSON.stringify({ agents: [{ name: 'Zé' }], note: text });
    const loaded = await inPage(app.driver, async (ipc, s) => {
      const saved = ipc.invoke('save_app_state', { content: s });
      const load = ipc.invoke('load_app_state');
      await saved;
      return load;
    }, state);
    assert.deepEqual(loaded, { value: state });
  });

  test('rejects bad calls with exactly one plain string', async () => {
    const cases = [
      ['read_file_content', {},
        'invalid args `path` for command `read_file_content`: command read_file_content missing required key path'],
      ['Login', {}, 'Command Login not found'],
      ['plugin:fs|write_file', { path: '/tmp/x' }, 'plugin:fs|write_file not allowed by the page capability'],
    ];
    for (const [cmd, args, text] of cases) {
      const r = await inPage(app.driver, (ipc, c, a) => ipc.invoke(c, a), cmd, args);
      assert.deepEqual(r, { rejected: text, type: 'string' }, cmd);
    }
  });

  test('no script of the page\'s world finds the host\'s handler: a post of millions of values fails in the page', async (t) => {
    // The page's own world, and a frame of the page's origin that the page
    // fills, try the handler; a call made right after is answered, and the
    // host's main loop is timed.
    const r = await heldWhile(app.driver, async (ipc) => {
      const handlerIn = (w) => typeof (w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.nalvo);
      const frame = document.createElement('iframe');
      document.body.appendChild(frame);
      const handlers = { top: handlerIn(window), frame: handlerIn(frame.contentWindow),
        // nor a function whose answer the host reads (it hands its events to the gate)
        deliver: typeof window.__NALVO_DELIVER__ };
      frame.remove();
      const values = new Array(4000000).fill(7);
      let post;
      try {
        await window.webkit.messageHandlers.nalvo.postMessage({ cmd: 'save_upload', bytes: values });
        post = 'answered';
      } catch (e) {
        post = e instanceof TypeError ? 'failed in the page' : String((e && e.message) || e);
      }
      const home = await ipc.invoke('plugin:path|resolve_directory', { directory: 21 });
      return { handlers, post, home };
    });
    t.diagnostic(`host main loop held at most ${Math.round(r.stallMs)} ms; both done in ${Math.round(r.ms)} ms`);
    assert.deepEqual(r.result,
      { value: { handlers: { top: 'undefined', frame: 'undefined', deliver: 'undefined' }, post: 'failed in the page',
        home: app.home } });
  });

  test('parts that belong to no call being sent are refused, and the calls after them go through', async () => {
    const file = path.join(app.home, 'after-stale-parts.txt');
    // Only the world of the bridge's gate reaches the host's handler: the
    // messages are posted there (a seam of test builds), as the gate posts.
    const posts = `const handler = window.webkit.messageHandlers.nalvo;
      const post = (m) => handler.postMessage({ key: ${JSON.stringify(KEY)}, ...m })
        .then(() => 'taken', (e) => String((e && e.message) || e));
      const state = 'save_app_state';
      // Numbers far from the page's own, which count from 1.
      return [
        await post({ part: '{"content":"', call: 900001, cmd: state, seq: 1 }),
        await post({ part: '{"content":"', call: 900002, cmd: state, seq: 0 }),
        await post({ part: 'x', call: 900002, cmd: state, seq: 2 }),
        await post({ part: 'x', call: 900002, cmd: state, seq: 1 }),
        await post({ cmd: state, json: '"}', call: 900002, parts: 2 }),
        // Begun and never ended: the page's next call in parts takes its place.
        await post({ part: '{"path":"', call: 900003, cmd: 'write_file_content', seq: 0 }),
      ];`;
    const r = await inPage(app.driver, async (ipc, body, f) => {
      const out = await ipc.invoke('nalvo_test', { op: 'in_bridge_world', body });
      const text = 'é'.repeat(3 << 20);
      await ipc.invoke('write_file_content', { path: f, content: text });
      out.push((await ipc.invoke('read_file_content', { path: f })) === text ? 'written in parts and read back' : 'differs');
      await ipc.invoke('write_file_content', { path: f, content: 'short' });
      out.push(await ipc.invoke('read_file_content', { path: f }));
      return out;
    }, posts, file);
    assert.deepEqual(r, { value: [
      'bridge call refused: part 1 of call 900001 (save_app_state) came without the parts before it',
      'taken',
      'bridge call refused: part 2 of call 900002 (save_app_state) came where part 1 was due',
      'bridge call refused: a part of call 900002 (save_app_state), which has ended',
      'bridge call refused: call 900002 (save_app_state) came after its parts were let go',
      'taken',
      'written in parts and read back',
      'short',
    ] });
  });

  test('answers calls one at a time in the order sent', async () => {
    const dir = path.join(app.home, 'order');
    const r = await inPage(app.driver, async (ipc, d) => {
      const calls = [];
      for (let i = 0; i < 50; i++) calls.push(ipc.invoke('write_file_content', { path: `${d}/f`, content: String(i) }));
      await Promise.all(calls);
      return ipc.invoke('read_file_content', { path: `${d}/f` });
    }, dir);
    assert.deepEqual(r, { value: '49' });
  });

  test('reads and writes texts of every kind exactly, long ones and the same one many times included', async () => {
    // [name, text, times read]
    const cases = [
      ['empty', '', 1],
      ['a NUL inside', 'a\u0000b', 1],
      ['JSON escapes', 'quote " backslash \\ slash / tab \t newline \n return \r bell \u0007', 1],
      ['line separators', 'a\u2028b\u2029c', 1],
      ['Latin-1 and beyond', 'olá, ça, 日本語', 1],
      ['outside the BMP', 'emoji 😀 and 𝄞', 1],
      ['looks like JSON', '{"not":"parsed"}', 1],
      // Answers of this size once crashed the window after a few reads.
      ['half a MiB, read ten times', 'abcdefghi\n'.repeat(50000), 10],
      // Long texts cross in parts: here characters of two and four bytes
      // (a surrogate pair in the page) sit across every boundary.
      ['long, characters across part boundaries', 'é' + '😀'.repeat(600000), 1],
    ];
    const dir = path.join(app.home, 'texts');
    fs.mkdirSync(dir, { recursive: true });
    cases.forEach(([, text], i) => fs.writeFileSync(path.join(dir, `${i}.txt`), text));
    const r = await inPage(app.driver, async (ipc, d, times) => {
      const out = [];
      for (let i = 0; i < times.length; i++) {
        const reads = [];
        for (let k = 0; k < times[i]; k++) reads.push(await ipc.invoke('read_file_content', { path: `${d}/${i}.txt` }));
        await ipc.invoke('write_file_content', { path: `${d}/${i}.back.txt`, content: reads[0] });
        out.push(reads.every((t) => t === reads[0]) ? reads[0] : 'the reads differ');
      }
      return out;
    }, dir, cases.map(([, , times]) => times));
    assert.ok(r.value, JSON.stringify(r).slice(0, 500));
    cases.forEach(([name, text], i) => {
      assert.ok(r.value[i] === text, `${name}: read back differs`);
      assert.ok(fs.readFileSync(path.join(dir, `${i}.back.txt`), 'utf8') === text, `${name}: written back differs`);
    });
  });

  test('a call or an answer of tens of MiB leaves the window free and keeps the order of calls', async (t) => {
    // The page hands an agent a whole file, writes one, reads one back. During
    // each, a 5 ms timer on the host's main loop measures the longest time the
    // window could neither paint nor take input, and the page its longest time
    // between two frames.
    const big = path.join(app.home, 'big.txt');
    const MiB = 1024 * 1024;
    const bigText = 'abcdefghi\n'.repeat(32 * MiB / 10) + 'é';
    fs.writeFileSync(big, bigText);
    const target = path.join(app.home, 'written', 'big.txt');
    const cases = [
      ['a 50 MiB call and a small one to another agent after it', async (ipc) => {
        const answered = [];
        const took = {};
        const send = (id, payload) => {
          const start = performance.now();
          return ipc.invoke('acp_send', { id, payload }).then((v) => v, (e) => e).then((v) => {
            answered.push(id);
            took[id] = Math.round(performance.now() - start);
            return v;
          });
        };
        const results = await Promise.all([send('nobody', 'x'.repeat(50 << 20)), send('someone else', 'hi')]);
        return { results, answered, took };
      }],
      ['a 50 MiB write and a small one after it', async (ipc, f) => {
        const first = ipc.invoke('write_file_content', { path: f, content: 'y'.repeat(50 << 20) });
        const second = ipc.invoke('write_file_content', { path: f, content: 'the last one' });
        await Promise.all([first, second]);
        return ipc.invoke('read_file_content', { path: f });
      }, target],
      ['a 32 MiB answer', async (ipc, f) => {
        const text = await ipc.invoke('read_file_content', { path: f });
        return { length: text.length, head: text.slice(0, 10), tail: text.slice(-11) };
      }, big],
    ];
    const byName = {};
    for (const [name, call, ...args] of cases) byName[name] = { name, ...(await heldWhile(app.driver, call, ...args)) };
    for (const c of Object.values(byName)) {
      t.diagnostic(`${c.name}: answered in ${Math.round(c.ms)} ms; host main loop stalled at most ` +
        `${Math.round(c.stallMs)} ms; longest page frame gap ${Math.round(c.frameGapMs)} ms`);
    }
    // The small call does not wait for the big one to be read: it is answered first.
    const { took, ...sends } = byName['a 50 MiB call and a small one to another agent after it'].result.value;
    t.diagnostic(`the small call to another agent answered in ${took['someone else']} ms, the 50 MiB one in ${took.nobody} ms`);
    assert.deepEqual(sends,
      { results: ['ACP session not found', 'ACP session not found'], answered: ['someone else', 'nobody'] });
    assert.deepEqual(byName['a 50 MiB write and a small one after it'].result, { value: 'the last one' });
    assert.deepEqual(byName['a 32 MiB answer'].result,
      { value: { length: bigText.length, head: 'abcdefghi\n', tail: 'abcdefghi\né' } });
    // Handling such a text whole on the main loop held it for seconds.
    for (const c of Object.values(byName)) {
      assert.ok(Number.isFinite(c.stallMs) && c.stallMs < 1000, `${c.name}: the window was held ${c.stallMs} ms`);
    }
  });

  test('a read sent right after a write of the same file sees it, whatever the spelling of its path', async () => {
    const ws = path.join(app.home, 'spellings');
    fs.mkdirSync(path.join(ws, 'sub'), { recursive: true });
    fs.symlinkSync(ws, path.join(app.home, 'spellings-link'));
    // [written as, read as]
    const spellings = [
      [`${ws}/f.txt`, `${ws}//f.txt`],
      [`${ws}/f.txt`, `${ws}/./f.txt`],
      [`${ws}//f.txt`, `${ws}/sub/../f.txt`],
      [`${ws}/f.txt`, `${app.home}/spellings-link/f.txt`],
      [`${app.home}/spellings-link/new.txt`, `${ws}/new.txt`],
    ];
    const commands = [['write_file_content', 'read_file_content'], ['agent_write_file_content', 'agent_read_file_content']];
    // A text that crosses in parts, and one just short of that, which the
    // host is still parsing when the read comes.
    const sizes = [3 << 20, (1 << 20) - 100];
    const r = await inPage(app.driver, async (ipc, cases, pairs, lengths, root) => {
      const stale = [];
      let n = 0;
      for (const size of lengths) {
        for (const [writeCmd, readCmd] of pairs) {
          for (const [written, read] of cases) {
            const text = String.fromCharCode(97 + (n % 26)).repeat(size) + ` #${n}`;
            n += 1;
            const roots = writeCmd.startsWith('agent_') ? { roots: [root] } : {};
            const wrote = ipc.invoke(writeCmd, { path: written, content: text, ...roots });
            const got = await ipc.invoke(readCmd, { path: read, ...roots }).catch((e) => `refused: ${e}`);
            await wrote;
            if (got !== text) stale.push(`${writeCmd} ${written} (${size}), then ${readCmd} ${read}: ${got.slice(-24)}`);
          }
        }
      }
      return stale;
    }, spellings, commands, sizes, ws);
    assert.deepEqual(r, { value: [] });
  });

  test('delivers one host event to every listener once, in order', async () => {
    const r = await inPage(app.driver, async (ipc) => {
      const seen = { a: [], b: [] };
      const offA = await ipc.listen('test:ping', (e) => seen.a.push([e.event, e.payload.seq]));
      await ipc.listen('test:ping', (e) => seen.b.push([e.event, e.payload.seq, typeof e.id]));
      await ipc.invoke('nalvo_test', { op: 'emit', event: 'test:ping', count: 1 });
      await new Promise((r) => setTimeout(r, 300));
      await offA();
      await ipc.invoke('nalvo_test', { op: 'emit', event: 'test:ping', count: 3 });
      await new Promise((r) => setTimeout(r, 300));
      return seen;
    });
    assert.deepEqual(r.value.a, [['test:ping', 0]]);
    assert.deepEqual(r.value.b, [['test:ping', 0, 'number'], ['test:ping', 0, 'number'],
      ['test:ping', 1, 'number'], ['test:ping', 2, 'number']]);
  });

  test('a cross-origin frame cannot reach the bridge', async (t) => {
    // The frame tries the page's object, the raw handler, and the handler with a
    // guessed key, then reports to the parent.
    const framePage = `<!doctype html><script>
      (async () => {
        const out = { ipc: typeof window.__NALVO_IPC__ };
        const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nalvo;
        out.handler = typeof h;
        if (h) {
          for (const key of [undefined, '0'.repeat(64)]) {
            try {
              await h.postMessage({ key, cmd: 'read_file_content', json: '{"path":"/etc/hostname"}' });
              out['answered' + (key ? 'Key' : 'NoKey')] = true;
            } catch (e) { out['refused' + (key ? 'Key' : 'NoKey')] = String(e.message || e); }
          }
        }
        parent.postMessage(out, '*');
      })();
    </script>`;
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(framePage);
    });
    // The page may frame only the graph sidecar's address: the frame is served from there.
    if (!(await listenOn(server, GRAPH_PORT))) {
      t.skip(`another program answers on 127.0.0.1:${GRAPH_PORT}`);
      return;
    }
    try {
      const url = `http://127.0.0.1:${GRAPH_PORT}/`;
      const r = await inPage(app.driver, (ipc, u) => new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject('the frame did not report'), 8000);
        window.addEventListener('message', (e) => { clearTimeout(timer); resolve(e.data); }, { once: true });
        const f = document.createElement('iframe');
        f.src = u;
        document.body.appendChild(f);
      }), url);
      assert.ok(r.value, JSON.stringify(r));
      assert.equal(r.value.ipc, 'undefined');
      // No handler to post to, with a key or without.
      assert.equal(r.value.handler, 'undefined');
      assert.equal(await app.driver.executeScript('return location.href'), 'nalvo://localhost/index.html');
    } finally {
      server.close();
    }
  });

  test('the top frame stays on our page', async () => {
    await app.driver.executeScript('location.href = "file:///etc/hostname"');
    await sleep(500);
    assert.equal(await app.driver.executeScript('return location.href'), 'nalvo://localhost/index.html');
  });
});
