import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { inPage, launch, listenOn, sleep } from '../lib/app.js';

const GRAPH_PORT = 9749;

describe('the page bridge', () => {
  let app;
  before(async () => { app = await launch(); });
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
      assert.equal(r.value.answeredNoKey, undefined);
      assert.equal(r.value.answeredKey, undefined);
      if (r.value.handler !== 'undefined') {
        assert.match(r.value.refusedNoKey, /refused/);
        assert.match(r.value.refusedKey, /refused/);
      }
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
