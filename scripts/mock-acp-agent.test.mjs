// The demo agent speaks real ACP over stdio: driven here as a child process.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const agentPath = path.join(path.dirname(fileURLToPath(import.meta.url)), 'mock-acp-agent.mjs');

// A minimal client: answers fs and permission requests, records everything.
function startAgent({ permission = 'allow', files = {}, env = {}, writeError = null } = {}) {
  const child = spawn(process.execPath, [agentPath], { env: { ...process.env, NALVO_MOCK_DELAY_MS: '0', ...env } });
  const messages = [];
  const waiters = new Map();
  let buf = '';
  let nextId = 0;
  const send = (m) => child.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...m }) + '\n');
  child.stdout.on('data', (d) => {
    buf += d;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const msg = JSON.parse(buf.slice(0, nl));
      buf = buf.slice(nl + 1);
      messages.push(msg);
      if (msg.method === undefined && waiters.has(msg.id)) {
        waiters.get(msg.id)(msg);
        waiters.delete(msg.id);
      } else if (msg.method === 'fs/read_text_file') {
        if (msg.params.path in files) send({ id: msg.id, result: { content: files[msg.params.path] } });
        else send({ id: msg.id, error: { code: -32603, message: 'no such file' } });
      } else if (msg.method === 'fs/write_text_file' && writeError) {
        send({ id: msg.id, error: writeError });
      } else if (msg.method === 'fs/write_text_file') {
        files[msg.params.path] = msg.params.content;
        send({ id: msg.id, result: {} });
      } else if (msg.method === 'session/request_permission') {
        const outcome = permission === 'cancel' ? { outcome: 'cancelled' } : { outcome: 'selected', optionId: permission };
        send({ id: msg.id, result: { outcome } });
      } else if (msg.method === '_nalvocode/list_agents') {
        send({ id: msg.id, result: { agents: [{ id: 'a2', name: 'Reviewer', workspace: '/w', status: 'done' }] } });
      }
    }
  });
  const request = (method, params) =>
    new Promise((resolve) => {
      const id = nextId++;
      waiters.set(id, resolve);
      send({ id, method, params });
    });
  const updates = () => messages.filter((m) => m.method === 'session/update').map((m) => m.params.update);
  return { child, request, send, messages, updates, files };
}

async function openSession(a, cwd = '/tmp') {
  const init = await a.request('initialize', { protocolVersion: 1, clientCapabilities: { fs: { readTextFile: true, writeTextFile: true } } });
  assert.equal(init.result.protocolVersion, 1);
  assert.equal(init.result.agentCapabilities.loadSession, true);
  const s = await a.request('session/new', { cwd, mcpServers: [] });
  assert.deepEqual(s.result.modes.availableModes.map((m) => m.id), ['code', 'ask', 'plan']);
  return s.result.sessionId;
}

const prompt = (a, sessionId, text) => a.request('session/prompt', { sessionId, prompt: [{ type: 'text', text }] });
const text = (updates, kind) => updates.filter((u) => u.sessionUpdate === kind).map((u) => u.content.text).join('');

test('a plain prompt streams a thought, a plan, the reply and usage, then ends the turn', async (t) => {
  const a = startAgent();
  t.after(() => a.child.kill());
  const sid = await openSession(a);
  const r = await prompt(a, sid, 'hello there');
  assert.deepEqual(r.result, { stopReason: 'end_turn' });
  const u = a.updates();
  assert.equal(text(u, 'agent_message_chunk'), 'You said: hello there');
  assert.match(text(u, 'agent_thought_chunk'), /11 characters/);
  assert.ok(u.some((x) => x.sessionUpdate === 'plan' && x.entries.every((e) => e.status === 'completed')));
  assert.ok(u.some((x) => x.sessionUpdate === 'usage_update' && x.size === 200000));
});

test('/lines answers N paragraphs in one chunk, or one chunk a paragraph when streamed', async (t) => {
  const a = startAgent();
  t.after(() => a.child.kill());
  const sid = await openSession(a);
  for (const [directive, chunks] of [['/lines 3', 1], ['/lines 3 streamed', 3]]) {
    const before = a.updates().length;
    assert.deepEqual((await prompt(a, sid, directive)).result, { stopReason: 'end_turn' });
    const said = a.updates().slice(before).filter((u) => u.sessionUpdate === 'agent_message_chunk');
    assert.equal(said.length, chunks, directive);
    assert.equal(said.map((u) => u.content.text).join(''), 'Line 1 of 3.\n\nLine 2 of 3.\n\nLine 3 of 3.', directive);
  }
});

test('/write asks permission and writes through the client only when allowed', async (t) => {
  for (const [permission, written] of [['allow', true], ['reject', false], ['cancel', false]]) {
    const a = startAgent({ permission });
    t.after(() => a.child.kill());
    const sid = await openSession(a, '/proj');
    const r = await prompt(a, sid, '/write notes/a.txt two  words\nand a line');
    assert.equal(r.result.stopReason, 'end_turn');
    assert.equal(a.files['/proj/notes/a.txt'], written ? 'two  words\nand a line' : undefined, permission);
    const calls = a.updates().filter((u) => u.toolCallId?.startsWith('write-'));
    assert.equal(calls[0].kind, 'edit');
    assert.deepEqual(calls[0].content[0], { type: 'diff', path: '/proj/notes/a.txt', oldText: null, newText: 'two  words\nand a line' });
    assert.equal(calls.at(-1).status, written ? 'completed' : 'failed', permission);
  }
});

test('/read shows a read tool call with the content the client gave', async (t) => {
  const a = startAgent({ files: { '/proj/x.md': 'line 1\nline 2' } });
  t.after(() => a.child.kill());
  const sid = await openSession(a, '/proj');
  await prompt(a, sid, '/read x.md');
  const calls = a.updates().filter((u) => u.toolCallId?.startsWith('read-'));
  assert.equal(calls[0].kind, 'read');
  assert.equal(calls.at(-1).status, 'completed');
  assert.equal(calls.at(-1).content[0].content.text, 'line 1\nline 2');
  await prompt(a, sid, '/read missing.md');
  assert.equal(a.updates().filter((u) => u.toolCallId?.startsWith('read-')).at(-1).status, 'failed');
});

test('/attached reads the file of each resource link through the client and tells what it read', async (t) => {
  const odd = '/tmp/up/V odd #1 (50%) ?.txt';
  const a = startAgent({ files: { [odd]: 'héllo\nsecond', '/tmp/b.txt': '' } });
  t.after(() => a.child.kill());
  const sid = await openSession(a, '/proj');
  const link = (uri, name) => ({ type: 'resource_link', uri, name });
  const r = await a.request('session/prompt', {
    sessionId: sid,
    prompt: [
      { type: 'text', text: '/attached' },
      link('file:///tmp/up/V%20odd%20%231%20(50%25)%20%3F.txt', 'V odd #1 (50%) ?.txt'),
      link('file://localhost/tmp/b.txt', 'b.txt'),
      link('file:///tmp/gone.txt', 'gone.txt'),
      link('file://otherhost/tmp/b.txt', 'far.txt'),
    ],
  });
  assert.equal(r.result.stopReason, 'end_turn');
  const reads = a.messages.filter((m) => m.method === 'fs/read_text_file').map((m) => m.params.path);
  assert.deepEqual(reads, [odd, '/tmp/b.txt', '/tmp/gone.txt']);
  const said = text(a.updates(), 'agent_message_chunk');
  assert.match(said, /- V odd #1 \(50%\) \?\.txt: read 13 bytes from \/tmp\/up\/V odd #1 \(50%\) \?\.txt; first line: héllo\n/);
  assert.match(said, /- b\.txt: read 0 bytes from \/tmp\/b\.txt; first line: \n/);
  assert.match(said, /- gone\.txt: reading \/tmp\/gone\.txt failed: no such file/);
  assert.match(said, /- far\.txt: the link file:\/\/otherhost\/tmp\/b\.txt names no file here/);

  // Without a file in the prompt, or a client that offers no reads, it says so.
  const before = a.updates().length;
  await prompt(a, sid, '/attached');
  assert.equal(text(a.updates().slice(before), 'agent_message_chunk'), 'No files are attached to this prompt.');
  const b = startAgent({ files: { '/tmp/b.txt': 'x' } });
  t.after(() => b.child.kill());
  await b.request('initialize', { protocolVersion: 1, clientCapabilities: { fs: { readTextFile: false } } });
  const bs = (await b.request('session/new', { cwd: '/tmp', mcpServers: [] })).result.sessionId;
  await b.request('session/prompt', { sessionId: bs, prompt: [{ type: 'text', text: '/attached' }, link('file:///tmp/b.txt', 'b.txt')] });
  assert.match(text(b.updates(), 'agent_message_chunk'), /does not offer fs\/read_text_file/);
  assert.equal(b.messages.some((m) => m.method === 'fs/read_text_file'), false);
});

test('cancel ends a slow turn with stopReason cancelled; set_mode reports the new mode', async (t) => {
  const a = startAgent();
  t.after(() => a.child.kill());
  const sid = await openSession(a);
  const running = prompt(a, sid, '/slow 500');
  await new Promise((r) => setTimeout(r, 150));
  a.send({ method: 'session/cancel', params: { sessionId: sid } });
  assert.deepEqual((await running).result, { stopReason: 'cancelled' });
  assert.ok(text(a.updates(), 'agent_message_chunk').split('chunk').length < 100);

  assert.deepEqual((await a.request('session/set_mode', { sessionId: sid, modeId: 'plan' })).result, {});
  assert.deepEqual(a.updates().at(-1), { sessionUpdate: 'current_mode_update', currentModeId: 'plan' });
  assert.equal((await a.request('session/set_mode', { sessionId: sid, modeId: 'nope' })).error.code, -32602);
});

test('/hold keeps a tool call running until the turn is cancelled, then fails it', { timeout: 10000 }, async (t) => {
  const a = startAgent();
  t.after(() => a.child.kill());
  const sid = await openSession(a);
  let answered = false;
  const running = prompt(a, sid, '/hold npm test').finally(() => (answered = true));
  const calls = () => a.updates().filter((u) => u.toolCallId?.startsWith('hold-'));
  while (calls().length < 2 && !answered) await new Promise((r) => setTimeout(r, 10));
  // A prompt after it makes a round trip: the held call has still not moved on.
  assert.equal((await prompt(a, sid, 'meanwhile')).error?.code, -32602);
  assert.equal(answered, false);
  assert.deepEqual(calls().map((u) => [u.sessionUpdate, u.status]), [['tool_call', 'pending'], ['tool_call_update', 'in_progress']]);
  assert.equal(calls()[0].title, 'npm test');

  a.send({ method: 'session/cancel', params: { sessionId: sid } });
  assert.deepEqual((await running).result, { stopReason: 'cancelled' });
  assert.equal(calls().at(-1).status, 'failed');
});

test('/unfinished leaves a plan entry and tool calls unfinished, and ends the turn at once or once cancelled', { timeout: 10000 }, async (t) => {
  const a = startAgent();
  t.after(() => a.child.kill());
  const sid = await openSession(a);
  const left = () => a.updates().filter((u) => u.toolCallId?.startsWith('left-')).map((u) => [u.sessionUpdate, u.status]);
  const inProgress = () => a.updates().filter((u) => u.sessionUpdate === 'plan').at(-1)?.entries
    .filter((e) => e.status === 'in_progress').map((e) => e.content);
  const unfinished = [['tool_call', 'in_progress'], ['tool_call', 'cancelled'], ['tool_call', 'running']];

  assert.deepEqual((await prompt(a, sid, '/unfinished')).result, { stopReason: 'end_turn' });
  assert.deepEqual(left(), unfinished);
  assert.deepEqual(inProgress(), ['Change the code']);

  let answered = false;
  const held = prompt(a, sid, '/unfinished hold').finally(() => (answered = true));
  while (left().length < 6) await new Promise((r) => setTimeout(r, 10));
  assert.equal((await prompt(a, sid, 'meanwhile')).error?.code, -32602);
  assert.equal(answered, false);
  a.send({ method: 'session/cancel', params: { sessionId: sid } });
  assert.deepEqual((await held).result, { stopReason: 'cancelled' });
  assert.deepEqual(left(), [...unfinished, ...unfinished], 'nothing is finished on the way out');
});

test('/image shows a tool call whose output is an image with the address given, its data unless uri-only', async (t) => {
  const a = startAgent();
  t.after(() => a.child.kill());
  const sid = await openSession(a);
  const images = () => a.updates().filter((u) => u.toolCallId?.startsWith('image-') && u.content).map((u) => u.content[0].content);
  const { PIXEL_PNG } = await import(agentPath);
  for (const words of ['/image file:///home/u/secret/key.txt', '/image /tmp/shot.png uri-only', '/image', '/image uri-only']) {
    assert.equal((await prompt(a, sid, words)).result.stopReason, 'end_turn', words);
  }
  assert.deepEqual(images(), [
    { type: 'image', mimeType: 'image/png', data: PIXEL_PNG, uri: 'file:///home/u/secret/key.txt' },
    { type: 'image', mimeType: 'image/png', uri: '/tmp/shot.png' },
    { type: 'image', mimeType: 'image/png', data: PIXEL_PNG },
    { type: 'image', mimeType: 'image/png' },
  ]);
  const calls = a.updates().filter((u) => u.toolCallId?.startsWith('image-'));
  assert.deepEqual(calls.map((u) => u.status), ['pending', 'completed', 'pending', 'completed', 'pending', 'completed', 'pending', 'completed']);
});

test('directives for errors, refusal, other agents and unknown methods', async (t) => {
  const a = startAgent();
  t.after(() => a.child.kill());
  const sid = await openSession(a);
  assert.deepEqual((await prompt(a, sid, '/error it broke')).error, { code: -32603, message: 'it broke' });
  assert.equal((await prompt(a, sid, '/refuse')).result.stopReason, 'refusal');
  await prompt(a, sid, '/agents');
  assert.match(text(a.updates(), 'agent_message_chunk'), /Reviewer \(done\) in \/w/);
  await prompt(a, sid, '/tell Reviewer check the diff');
  assert.deepEqual(a.messages.find((m) => m.method === '_nalvocode/agent_message').params, { target: 'Reviewer', text: 'check the diff', kind: 'task' });
  assert.equal((await a.request('no/such', {})).error.code, -32601);
  const loaded = await a.request('session/load', { sessionId: 'saved-1', cwd: '/tmp', mcpServers: [] });
  assert.equal(loaded.result.modes.currentModeId, 'code');
  assert.equal((await prompt(a, 'saved-1', 'again')).result.stopReason, 'end_turn');
});

test('/oversized writes N MiB of quotes under a text id with quotes and tells the answer it got', async (t) => {
  for (const [writeError, told] of [
    [null, 'The write of 2 MiB of quotes was accepted'],
    [{ code: -32600, message: 'too long' }, 'The write of 2 MiB of quotes was answered with error -32600: too long'],
  ]) {
    const a = startAgent({ writeError });
    t.after(() => a.child.kill());
    const sid = await openSession(a, '/proj');
    assert.equal((await prompt(a, sid, '/oversized 2')).result.stopReason, 'end_turn');
    const write = a.messages.find((m) => m.method === 'fs/write_text_file');
    assert.match(write.id, /^big "\d+"$/);
    assert.equal(write.params.path, '/proj/oversized.txt');
    assert.equal(write.params.content, '"'.repeat(2 << 20));
    assert.equal(text(a.updates(), 'agent_message_chunk'), told);
  }
});

test('answers the request named by NALVO_MOCK_MALFORMED with a member of the wrong type, and writes its pid', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'mock-acp-'));
  const cases = [
    ['initialize', (r) => r.initialize.agentCapabilities === 'all' && Array.isArray(r.new.modes.availableModes)],
    ['session/new', (r) => !Array.isArray(r.new.modes.availableModes) && r.new.modes.availableModes.plan.name === 'Plan'],
    ['session/load', (r) => Array.isArray(r.new.modes.availableModes) && r.load.modes.availableModes.ask.id === 'ask'],
  ];
  for (const [method, malformed] of cases) {
    const pidFile = path.join(dir, `${method.replace('/', '-')}.pid`);
    const a = startAgent({ env: { NALVO_MOCK_MALFORMED: method, NALVO_MOCK_PID_FILE: pidFile } });
    t.after(() => a.child.kill());
    const answers = {
      initialize: (await a.request('initialize', { protocolVersion: 1 })).result,
      new: (await a.request('session/new', { cwd: '/tmp', mcpServers: [] })).result,
      load: (await a.request('session/load', { sessionId: 's', cwd: '/tmp', mcpServers: [] })).result,
    };
    assert.ok(malformed(answers), `${method}: ${JSON.stringify(answers)}`);
    assert.equal(readFileSync(pidFile, 'utf8').trim(), String(a.child.pid));
  }
});

test('--help lists the directives; /crash exits with status 3', async () => {
  const help = spawn(process.execPath, [agentPath, '--help']);
  let out = '';
  help.stdout.on('data', (d) => (out += d));
  await new Promise((r) => help.on('close', r));
  for (const d of ['/write NAME TEXT', '/read NAME', '/attached', '/oversized [N]', '/plan', '/slow N', '/crash']) assert.ok(out.includes(d), d);

  const a = startAgent();
  const sid = await openSession(a);
  a.send({ id: 99, method: 'session/prompt', params: { sessionId: sid, prompt: [{ type: 'text', text: '/crash' }] } });
  const code = await new Promise((r) => a.child.on('exit', r));
  assert.equal(code, 3);
});
