#!/usr/bin/env node
// Demo agent for Nalvo Workspace: a real Agent Client Protocol agent over
// stdio (JSON-RPC 2.0, one message a line) without any AI. It streams thoughts
// and replies, shows tool calls with diffs, plans and usage, asks permission,
// reads and writes files through the client, and honours cancel and modes.
// Prompt directives drive each behaviour; run with --help to list them.
import { createInterface } from 'node:readline';
import { randomUUID } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const PROTOCOL_VERSION = 1;

export const HELP = `mock-acp-agent: a demo ACP agent without AI (node scripts/mock-acp-agent.mjs)

Speaks ACP over standard input and output. A prompt is echoed back with a short
thought, a plan and a usage report, unless it starts with one of these:

  /help                 list these directives in the chat
  /write NAME TEXT      ask permission, then write TEXT to NAME (in the session folder)
                        through fs/write_text_file; shows an edit tool call with a diff
  /read NAME            read NAME through fs/read_text_file and show its content
  /attached [LINE LIMIT]
                        read each file the prompt links to (its resource links) through
                        fs/read_text_file, when the client offers it, and tell its size
                        in bytes and its first line, or the error; with LINE and LIMIT,
                        ask for those lines only and show them as a JSON string
  /plan A; B; C         stream a plan whose entries then complete one by one
  /slow N               stream N chunks slowly (try cancelling it)
  /lines N [streamed]   answer N short paragraphs in one chunk (streamed: one chunk each)
  /tool TITLE           show one tool call that goes from pending to completed
  /hold TITLE           show one tool call that stays in progress until the turn is cancelled
  /image [URI] [uri-only]
                        show a tool call whose output is an image: a one-pixel picture in its
                        data and URI as its address; with uri-only the address alone
  /unfinished [hold]    leave things unfinished: a plan with an entry in progress and tool calls
                        whose last status is "in_progress", "cancelled" and "running"; the turn
                        then ends (with hold: once it is cancelled)
  /oversized [N]        write N MiB of double quotes (default 17) to oversized.txt through
                        fs/write_text_file, under a request id that is a text with quotes:
                        a line too long for the client once it escapes it again; tell the
                        answer that came, its error code and message
  /agents               ask the workspace for the other agents (_nalvocode/list_agents)
  /tell TARGET TEXT     hand TEXT to another agent (_nalvocode/agent_message)
  /cost AMOUNT          report a usage cost of AMOUNT USD
  /stderr TEXT          write TEXT on standard error
  /error TEXT           fail the prompt with a JSON-RPC error
  /refuse               end the turn with stopReason "refusal"
  /crash                write an error line and exit with status 3

Environment: NALVO_MOCK_DELAY_MS sets the pause between streamed chunks (default 25).
NALVO_MOCK_PID_FILE names a file the agent writes its process id to when it starts.
NALVO_MOCK_MALFORMED names a request (initialize, session/new or session/load)
whose answer carries a member of the wrong type: agentCapabilities as text, or
modes.availableModes as an object keyed by mode id.
`;

const MODES = [
  { id: 'code', name: 'Code', description: 'Writes and edits files' },
  { id: 'ask', name: 'Ask', description: 'Answers questions without changing files' },
  { id: 'plan', name: 'Plan', description: 'Plans the work before doing it' },
];

/** `result` with one member of the wrong type, as a faulty agent might answer `method`. */
function malform(method, result) {
  if (method === 'initialize') return { ...result, agentCapabilities: 'all' };
  const modes = result?.modes;
  if (!modes) return result;
  return { ...result, modes: { ...modes, availableModes: Object.fromEntries(modes.availableModes.map((m) => [m.id, m])) } };
}

/** One transparent pixel, as a PNG in base64. */
export const PIXEL_PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

const delayMs = () => {
  const v = Number(process.env.NALVO_MOCK_DELAY_MS ?? '25');
  return Number.isFinite(v) && v >= 0 ? v : 25;
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class MockAgent {
  constructor(write, { errorLog = (line) => process.stderr.write(line + '\n'), exit = (c) => process.exit(c), malformed = null } = {}) {
    this.write = write;
    this.malformed = malformed;
    this.errorLog = errorLog;
    this.exit = exit;
    this.sessions = new Map();
    this.nextId = 1;
    this.pending = new Map();
    this.clientFs = {};
  }

  send(msg) {
    this.write(JSON.stringify({ jsonrpc: '2.0', ...msg }) + '\n');
  }

  request(method, params, id = this.nextId++) {
    this.send({ id, method, params });
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }

  update(sessionId, update) {
    this.send({ method: 'session/update', params: { sessionId, update } });
  }

  handleLine(line) {
    if (!line.trim()) return;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch {
      this.send({ id: null, error: { code: -32700, message: 'Parse error' } });
      return;
    }
    if (msg.method === undefined && msg.id !== undefined) {
      const p = this.pending.get(msg.id);
      if (!p) return;
      this.pending.delete(msg.id);
      if (msg.error) p.reject(Object.assign(new Error(msg.error.message ?? 'request failed'), { code: msg.error.code }));
      else p.resolve(msg.result);
      return;
    }
    const isRequest = msg.id !== undefined && msg.id !== null;
    Promise.resolve()
      .then(() => this.dispatch(msg.method, msg.params ?? {}, isRequest))
      .then((result) => (msg.method === this.malformed ? malform(msg.method, result) : result))
      .then(
        (result) => {
          if (isRequest) this.send({ id: msg.id, result: result ?? null });
        },
        (e) => {
          if (isRequest) this.send({ id: msg.id, error: { code: e.code ?? -32603, message: e.message } });
        },
      );
  }

  session(params) {
    const s = this.sessions.get(params.sessionId);
    if (!s) throw Object.assign(new Error(`unknown session ${params.sessionId}`), { code: -32602 });
    return s;
  }

  openSession(sessionId, params) {
    const s = {
      id: sessionId,
      cwd: typeof params.cwd === 'string' ? params.cwd : process.cwd(),
      mode: params._meta?.nalvocode?.mode ?? 'code',
      folders: params._meta?.nalvocode?.workspaceFolders ?? null,
      role: params._meta?.nalvocode?.role ?? null,
      turn: null,
    };
    this.sessions.set(sessionId, s);
    return { sessionId, modes: { currentModeId: s.mode, availableModes: MODES } };
  }

  async dispatch(method, params, isRequest) {
    switch (method) {
      case 'initialize':
        this.clientFs = params?.clientCapabilities?.fs ?? {};
        return {
          protocolVersion: PROTOCOL_VERSION,
          agentCapabilities: { loadSession: true, promptCapabilities: { image: false, audio: false, embeddedContext: false } },
          agentInfo: { name: 'mock-acp-agent', title: 'Demo agent', version: '1.0.0' },
          authMethods: [],
        };
      case 'session/new':
        return this.openSession(`mock-${randomUUID()}`, params);
      case 'session/load': {
        const { modes } = this.openSession(String(params.sessionId), params);
        return { modes };
      }
      case 'session/set_mode': {
        const s = this.session(params);
        if (!MODES.some((m) => m.id === params.modeId))
          throw Object.assign(new Error(`unknown mode ${params.modeId}`), { code: -32602 });
        s.mode = params.modeId;
        this.update(s.id, { sessionUpdate: 'current_mode_update', currentModeId: s.mode });
        return {};
      }
      case 'session/cancel': {
        const s = this.sessions.get(params.sessionId);
        if (s?.turn) s.turn.cancelled = true;
        return undefined;
      }
      case '_nalvocode/set_folders': {
        const s = this.sessions.get(params.sessionId);
        if (s) s.folders = params.folders;
        return undefined;
      }
      case '_nalvocode/set_role': {
        const s = this.sessions.get(params.sessionId);
        if (s) s.role = params.role;
        return undefined;
      }
      case 'session/prompt':
        return this.prompt(this.session(params), params.prompt);
      default:
        if (isRequest) throw Object.assign(new Error(`Method not found: ${method}`), { code: -32601 });
        return undefined;
    }
  }

  async stream(s, kind, text) {
    const words = text.split(/(?<= )/);
    for (const w of words) {
      if (s.turn.cancelled) return;
      this.update(s.id, { sessionUpdate: kind, content: { type: 'text', text: w } });
      if (delayMs()) await sleep(delayMs());
    }
  }

  async prompt(s, blocks) {
    if (s.turn) throw Object.assign(new Error('a prompt is already running in this session'), { code: -32602 });
    s.turn = { cancelled: false };
    try {
      const text = (Array.isArray(blocks) ? blocks : [])
        .map((b) => (b?.type === 'text' ? b.text : b?.type === 'resource_link' ? `[${b.name}](${b.uri})` : ''))
        .filter(Boolean)
        .join('\n');
      const stopReason = (await this.turn(s, text.trim(), Array.isArray(blocks) ? blocks : [])) ?? 'end_turn';
      return { stopReason: s.turn.cancelled ? 'cancelled' : stopReason };
    } finally {
      s.turn = null;
    }
  }

  async turn(s, text, blocks = []) {
    const [directive, ...rest] = text.split(/\s+/);
    const arg = text.slice(directive.length).trim();
    switch (directive) {
      case '/help':
        await this.stream(s, 'agent_message_chunk', '```\n' + HELP + '```\n');
        return;
      case '/write': {
        const m = /^\/write\s+(\S+)\s?([\s\S]*)$/.exec(text);
        return this.writeFile(s, m?.[1], m?.[2] ?? '');
      }
      case '/read':
        return this.readFile(s, arg);
      case '/attached': {
        const m = /^\/attached[ \t]+(-?\d+)[ \t]+(-?\d+)/.exec(text);
        const lines = m ? { line: Number(m[1]), limit: Number(m[2]) } : null;
        return this.readAttached(s, blocks.filter((b) => b?.type === 'resource_link'), lines);
      }
      case '/plan':
        return this.plan(s, arg.split(';').map((e) => e.trim()).filter(Boolean));
      case '/slow': {
        const n = Math.max(1, Math.min(1000, Number(rest[0]) || 20));
        for (let i = 1; i <= n && !s.turn.cancelled; i++) {
          this.update(s.id, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `chunk ${i} ` } });
          await sleep(Math.max(delayMs(), 50));
        }
        return;
      }
      case '/lines': {
        const n = Math.max(1, Math.min(1000, Math.floor(Number(rest[0])) || 1));
        const lines = Array.from({ length: n }, (_, i) => `Line ${i + 1} of ${n}.`);
        if (rest[1] !== 'streamed') {
          this.update(s.id, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: lines.join('\n\n') } });
          return;
        }
        for (let i = 0; i < n && !s.turn.cancelled; i++) {
          const text = i < n - 1 ? `${lines[i]}\n\n` : lines[i];
          this.update(s.id, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } });
          if (delayMs()) await sleep(delayMs());
        }
        return;
      }
      case '/tool': {
        const id = `tool-${randomUUID()}`;
        this.update(s.id, { sessionUpdate: 'tool_call', toolCallId: id, title: arg || 'Run a demo step', kind: 'execute', status: 'pending', rawInput: { command: arg } });
        this.update(s.id, { sessionUpdate: 'tool_call_update', toolCallId: id, status: 'in_progress' });
        if (delayMs()) await sleep(delayMs());
        this.update(s.id, { sessionUpdate: 'tool_call_update', toolCallId: id, status: 'completed', content: [{ type: 'content', content: { type: 'text', text: 'done' } }] });
        return;
      }
      case '/hold': {
        const id = `hold-${randomUUID()}`;
        this.update(s.id, { sessionUpdate: 'tool_call', toolCallId: id, title: arg || 'Run a long step', kind: 'execute', status: 'pending', rawInput: { command: arg } });
        this.update(s.id, { sessionUpdate: 'tool_call_update', toolCallId: id, status: 'in_progress' });
        while (!s.turn.cancelled) await sleep(20);
        this.update(s.id, { sessionUpdate: 'tool_call_update', toolCallId: id, status: 'failed' });
        return;
      }
      case '/image': {
        // The address is the agent's own choice, whatever it names.
        const [uri, form] = rest[0] === 'uri-only' ? [undefined, 'uri-only'] : rest;
        const image = { type: 'image', mimeType: 'image/png', ...(form === 'uri-only' ? {} : { data: PIXEL_PNG }), ...(uri ? { uri } : {}) };
        const id = `image-${randomUUID()}`;
        this.update(s.id, { sessionUpdate: 'tool_call', toolCallId: id, title: 'Take a screenshot', kind: 'other', status: 'pending' });
        this.update(s.id, {
          sessionUpdate: 'tool_call_update', toolCallId: id, status: 'completed', content: [{ type: 'content', content: image }],
        });
        await this.stream(s, 'agent_message_chunk', uri ? `Showed the image at ${uri}.` : 'Showed an image.');
        return;
      }
      case '/unfinished': {
        this.update(s.id, {
          sessionUpdate: 'plan',
          entries: [
            { content: 'Look at the code', priority: 'high', status: 'completed' },
            { content: 'Change the code', priority: 'high', status: 'in_progress' },
            { content: 'Run the tests', priority: 'medium', status: 'pending' },
          ],
        });
        // Statuses outside the protocol's four, as some agents send them.
        for (const status of ['in_progress', 'cancelled', 'running']) {
          this.update(s.id, {
            sessionUpdate: 'tool_call', toolCallId: `left-${status}-${randomUUID()}`, title: `Step left ${status}`,
            kind: 'execute', status, rawInput: { command: `step-${status}` },
          });
        }
        await this.stream(s, 'agent_message_chunk', 'Leaving the rest unfinished.');
        if (rest[0] === 'hold') while (!s.turn.cancelled) await sleep(20);
        return;
      }
      case '/oversized':
        return this.writeOversized(s, Math.max(1, Math.min(256, Number(rest[0]) || 17)));
      case '/agents': {
        const result = await this.request('_nalvocode/list_agents', {});
        const agents = Array.isArray(result?.agents) ? result.agents : [];
        const lines = agents.map((a) => `- ${a.name} (${a.status}) in ${a.workspace}`);
        await this.stream(s, 'agent_message_chunk', agents.length ? `Other agents:\n${lines.join('\n')}` : 'No other agents are running.');
        return;
      }
      case '/tell': {
        const target = rest[0] ?? '';
        const message = arg.slice(target.length).trim();
        this.send({ method: '_nalvocode/agent_message', params: { target, text: message, kind: 'task' } });
        await this.stream(s, 'agent_message_chunk', `Sent to ${target}: ${message}`);
        return;
      }
      case '/cost': {
        const amount = Number(rest[0]) || 0;
        this.update(s.id, { sessionUpdate: 'usage_update', used: 1000, size: 200000, cost: { amount, currency: 'USD' } });
        await this.stream(s, 'agent_message_chunk', `Reported a cost of ${amount} USD.`);
        return;
      }
      case '/stderr':
        this.errorLog(arg);
        await this.stream(s, 'agent_message_chunk', 'Wrote a line on standard error.');
        return;
      case '/error':
        throw Object.assign(new Error(arg || 'demo failure'), { code: -32603 });
      case '/refuse':
        await this.stream(s, 'agent_message_chunk', 'I will not do that.');
        return 'refusal';
      case '/crash':
        this.errorLog('mock-acp-agent: crashing on request');
        this.exit(3);
        return;
      default:
        return this.echo(s, text);
    }
  }

  async echo(s, text) {
    await this.stream(s, 'agent_thought_chunk', `The user wrote ${text.length} characters; I will echo them. `);
    this.update(s.id, {
      sessionUpdate: 'plan',
      entries: [
        { content: 'Read the prompt', priority: 'high', status: 'completed' },
        { content: 'Echo it back', priority: 'medium', status: 'in_progress' },
      ],
    });
    await this.stream(s, 'agent_message_chunk', text ? `You said: ${text}` : 'You sent an empty prompt.');
    this.update(s.id, {
      sessionUpdate: 'plan',
      entries: [
        { content: 'Read the prompt', priority: 'high', status: 'completed' },
        { content: 'Echo it back', priority: 'medium', status: 'completed' },
      ],
    });
    this.update(s.id, { sessionUpdate: 'usage_update', used: 1200 + text.length, size: 200000 });
  }

  resolvePath(s, name) {
    return path.isAbsolute(name) ? name : path.join(s.cwd, name);
  }

  async writeFile(s, name, content) {
    if (!name) {
      await this.stream(s, 'agent_message_chunk', 'Usage: /write NAME TEXT');
      return;
    }
    const file = this.resolvePath(s, name);
    let oldText = null;
    try {
      oldText = (await this.request('fs/read_text_file', { sessionId: s.id, path: file })).content;
    } catch {
      oldText = null; // a new file
    }
    const toolCallId = `write-${randomUUID()}`;
    const diff = { type: 'diff', path: file, oldText, newText: content };
    this.update(s.id, {
      sessionUpdate: 'tool_call',
      toolCallId,
      title: `Write ${name}`,
      kind: 'edit',
      status: 'pending',
      locations: [{ path: file }],
      content: [diff],
      rawInput: { path: file, content },
    });
    let outcome;
    try {
      outcome = await this.request('session/request_permission', {
        sessionId: s.id,
        toolCall: { toolCallId, title: `Write ${name}`, kind: 'edit', locations: [{ path: file }], content: [diff] },
        options: [
          { optionId: 'allow', name: 'Allow', kind: 'allow_once' },
          { optionId: 'allow-always', name: 'Always allow', kind: 'allow_always' },
          { optionId: 'reject', name: 'Reject', kind: 'reject_once' },
        ],
      });
    } catch (e) {
      outcome = { outcome: { outcome: 'cancelled' } };
    }
    const o = outcome?.outcome;
    if (s.turn.cancelled || o?.outcome !== 'selected' || !String(o.optionId).startsWith('allow')) {
      this.update(s.id, { sessionUpdate: 'tool_call_update', toolCallId, status: 'failed' });
      await this.stream(s, 'agent_message_chunk', `Not writing ${name}: permission was not given.`);
      return;
    }
    this.update(s.id, { sessionUpdate: 'tool_call_update', toolCallId, status: 'in_progress' });
    try {
      await this.request('fs/write_text_file', { sessionId: s.id, path: file, content });
    } catch (e) {
      this.update(s.id, { sessionUpdate: 'tool_call_update', toolCallId, status: 'failed' });
      await this.stream(s, 'agent_message_chunk', `Writing ${name} failed: ${e.message}`);
      return;
    }
    this.update(s.id, { sessionUpdate: 'tool_call_update', toolCallId, status: 'completed', content: [diff] });
    await this.stream(s, 'agent_message_chunk', `Wrote ${content.length} characters to ${name}.`);
  }

  async writeOversized(s, mib) {
    const content = '"'.repeat(mib * 1024 * 1024);
    let told;
    try {
      await this.request('fs/write_text_file', { sessionId: s.id, path: this.resolvePath(s, 'oversized.txt'), content }, `big "${this.nextId++}"`);
      told = 'was accepted';
    } catch (e) {
      told = `was answered with error ${e.code}: ${e.message}`;
    }
    await this.stream(s, 'agent_message_chunk', `The write of ${mib} MiB of quotes ${told}`);
  }

  async readFile(s, name) {
    if (!name) {
      await this.stream(s, 'agent_message_chunk', 'Usage: /read NAME');
      return;
    }
    const file = this.resolvePath(s, name);
    const toolCallId = `read-${randomUUID()}`;
    this.update(s.id, { sessionUpdate: 'tool_call', toolCallId, title: `Read \`${name}\``, kind: 'read', status: 'pending', locations: [{ path: file }] });
    try {
      const { content } = await this.request('fs/read_text_file', { sessionId: s.id, path: file });
      this.update(s.id, {
        sessionUpdate: 'tool_call_update',
        toolCallId,
        status: 'completed',
        content: [{ type: 'content', content: { type: 'text', text: content } }],
      });
      await this.stream(s, 'agent_message_chunk', `${name} has ${content.split('\n').length} lines:\n\n\`\`\`\n${content}\n\`\`\``);
    } catch (e) {
      this.update(s.id, { sessionUpdate: 'tool_call_update', toolCallId, status: 'failed' });
      await this.stream(s, 'agent_message_chunk', `Reading ${name} failed: ${e.message}`);
    }
  }

  async readAttached(s, links, lines = null) {
    if (!links.length) {
      await this.stream(s, 'agent_message_chunk', 'No files are attached to this prompt.');
      return;
    }
    if (this.clientFs.readTextFile !== true) {
      await this.stream(s, 'agent_message_chunk', 'The client does not offer fs/read_text_file.');
      return;
    }
    const told = [];
    for (const link of links) {
      const name = String(link.name ?? link.uri);
      let file;
      try {
        // RFC 8089: this machine's file (an empty host or localhost), percent-decoded.
        file = fileURLToPath(new URL(String(link.uri)));
      } catch (e) {
        told.push(`- ${name}: the link ${link.uri} names no file here (${e.message})`);
        continue;
      }
      try {
        const { content } = await this.request('fs/read_text_file', { sessionId: s.id, path: file, ...(lines ?? {}) });
        const bytes = Buffer.byteLength(content, 'utf8');
        told.push(lines
          ? `- ${name}: lines ${lines.line} to ${lines.line + lines.limit - 1} of ${file}, ${bytes} bytes: ${JSON.stringify(content)}`
          : `- ${name}: read ${bytes} bytes from ${file}; first line: ${content.split('\n')[0]}`);
      } catch (e) {
        told.push(`- ${name}: reading ${file} failed: ${e.message}`);
      }
    }
    await this.stream(s, 'agent_message_chunk', `Attached files:\n${told.join('\n')}`);
  }

  async plan(s, contents) {
    if (!contents.length) contents = ['Understand the task', 'Do the work', 'Check the result'];
    const entries = contents.map((content) => ({ content, priority: 'medium', status: 'pending' }));
    this.update(s.id, { sessionUpdate: 'plan', entries: entries.map((e) => ({ ...e })) });
    for (const e of entries) {
      if (s.turn.cancelled) return;
      e.status = 'in_progress';
      this.update(s.id, { sessionUpdate: 'plan', entries: entries.map((x) => ({ ...x })) });
      await this.stream(s, 'agent_message_chunk', `Working on: ${e.content}. `);
      e.status = 'completed';
      this.update(s.id, { sessionUpdate: 'plan', entries: entries.map((x) => ({ ...x })) });
    }
  }
}

function main() {
  if (process.argv.includes('--help') || process.argv.includes('-h')) {
    process.stdout.write(HELP);
    return;
  }
  process.stdout.on('error', () => process.exit(0));
  if (process.env.NALVO_MOCK_PID_FILE) writeFileSync(process.env.NALVO_MOCK_PID_FILE, `${process.pid}\n`);
  const agent = new MockAgent((text) => process.stdout.write(text), { malformed: process.env.NALVO_MOCK_MALFORMED || null });
  const rl = createInterface({ input: process.stdin, crlfDelay: Infinity });
  rl.on('line', (line) => agent.handleLine(line));
  rl.on('close', () => {
    // Input is over: nobody can answer our requests any more, but turns
    // already under way still finish and are answered.
    for (const p of agent.pending.values()) p.reject(new Error('client closed the connection'));
    agent.pending.clear();
    const idle = () => [...agent.sessions.values()].every((s) => !s.turn);
    const check = () => (idle() ? process.exit(0) : setTimeout(check, 20));
    check();
  });
  process.stderr.write('mock-acp-agent: ready (no AI; /help lists the directives)\n');
}

if (import.meta.url === `file://${process.argv[1]}` || process.argv[1]?.endsWith('mock-acp-agent.mjs')) main();
