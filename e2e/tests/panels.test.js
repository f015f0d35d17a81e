// The panels around the chats in the real window: the file tree and code
// editor over an agent's folder, the codebase graph of the stand-in sidecar,
// memory search against the scripted MCP server, the activity log, the
// resources popover of the rail, and dictation through the mock microphone.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { countIn, freshHome, launch, repoRoot, sleep, saveShot } from '../lib/app.js';
import { By, Key, agentEnv, agentRecord, byText, signIn, until, writeSavedState } from '../lib/agents.js';

const baseEnv = agentEnv({ delayMs: 20 });
// The compiled stand-ins (sidecar, MCP server) live in the test build's tests folder.
const standInBins = process.env.NALVO_STANDINS || '';
const noStandIns = standInBins ? false : 'NALVO_STANDINS is not set (the folder with standin-quarn-sidecar and standin-mcp-server; e2e/run.sh sets it)';

// Each test takes well under a minute; a driver call that never comes back
// fails its own test instead of the rest of the file.
const TEST_MS = 100000;

const GRAPH_PORT = 9749;
const NOT_READY =
  'Quarn UI did not become ready on port 9749 — the binary may lack embedded UI assets ' +
  '(rebuild with `make -f Makefile.quarn quarn-with-ui`)';

const shot = (driver, name) => saveShot(driver, `panels-${name}`);

const css = (selector) => By.css(selector);

/**
 * A signed-in home whose saved state holds the given demo agents, each on a
 * folder of its own made inside the home (`dir`), and opens on the first one.
 * Answers the home and the agent records as saved.
 */
function signedInHome(label, specs = []) {
  const home = signIn(freshHome(`panels-${label}`));
  const agents = specs.map(({ dir, ...fields }) => {
    const workspace = path.join(home, dir);
    fs.mkdirSync(workspace, { recursive: true });
    return agentRecord({ workspace, workspaces: [workspace], ...fields });
  });
  writeSavedState(home, agents);
  return { home, agents };
}

function writeFile(file, text, mode) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  if (mode) fs.chmodSync(file, mode);
}

/** Puts a compiled stand-in where the host looks for the real program, driven by a scenario file. */
function installStandIn(home, where, binary, scenario) {
  const bin = path.join(standInBins, binary);
  assert.ok(fs.existsSync(bin), `${bin} is missing: build the test build's stand-ins`);
  const scenarioPath = path.join(home, `${binary}.json`);
  writeFile(scenarioPath, JSON.stringify(scenario));
  writeFile(path.join(home, where), `#!/bin/sh\nexec '${bin}' --scenario '${scenarioPath}' "$@"\n`, 0o755);
  return scenarioPath;
}

/** Ends the stand-in processes whose command line names this home (the host leaves the sidecar running). */
function killStandInsOf(home) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let cmdline = '';
    try { cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8'); } catch { continue; }
    if (cmdline.includes(`${home}/`)) {
      try { process.kill(Number(entry), 'SIGKILL'); } catch { /* gone */ }
    }
  }
}

function portAnswers(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.end(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

/** Waits for the graph port to be free; something else holding it would decide the panel's outcome. */
async function graphPortFree(t) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (!(await portAnswers(GRAPH_PORT))) return true;
    await sleep(250);
  }
  t.skip(`another program answers on 127.0.0.1:${GRAPH_PORT}`);
  return false;
}

async function composer(driver) {
  const box = await driver.wait(until.elementLocated(css('[data-testid=agent-view] textarea')), 30000);
  await driver.wait(until.elementIsEnabled(box), 15000);
  return box;
}

async function send(driver, text) {
  const box = await composer(driver);
  await box.sendKeys(text, Key.ENTER);
}

/** Clicks the permission bar's Allow when the policy asks the user. */
async function allowIfAsked(driver, ms = 5000) {
  const bar = await driver.wait(until.elementLocated(By.css('[role=region][aria-label="Permission required:"]')), ms)
    .catch(() => null);
  if (bar) await (await bar.findElement(byText('button', 'Allow'))).click();
}

/** The text Monaco shows (its visible lines; the test files are short). */
function editorText(driver) {
  return driver.executeScript(
    `const v = document.querySelector('[data-testid=editor-panel] .monaco-editor .view-lines');
     return v ? v.innerText.replace(/\\u00a0/g, ' ') : null;`);
}

async function waitEditorText(driver, predicate, what, ms = 20000) {
  let last = null;
  await driver.wait(async () => predicate((last = await editorText(driver)) ?? ''), ms)
    .catch(() => assert.fail(`editor never showed ${what}; it shows ${JSON.stringify(last)}`));
}

const editorTitle = (driver) =>
  driver.executeScript("return document.querySelector('[data-testid=editor-title]')?.textContent ?? null");

/** Types into the editor as the user would: keys go to whatever has the focus there. */
async function typeInEditor(driver, ...keys) {
  const focused = await driver.executeScript(
    "return !!document.activeElement?.closest('[data-testid=editor-panel] .monaco-editor')");
  if (!focused) await (await driver.findElement(css('[data-testid=editor-panel] .monaco-editor .view-lines'))).click();
  let actions = driver.actions();
  for (const k of keys) {
    // A chord is a modifier held around one key.
    if (typeof k === 'object') actions = actions.keyDown(k.modifier).sendKeys(k.key).keyUp(k.modifier);
    else actions = actions.sendKeys(k);
  }
  await actions.perform();
}

const ctrl = (key) => ({ modifier: Key.CONTROL, key });

const isDirty = async (driver) => (await countIn(driver, '[data-testid=editor-panel] [title="Unsaved changes"]')) > 0;

async function dialog(driver, title) {
  return driver.wait(until.elementLocated(By.xpath(
    `//*[@role='dialog'][.//*[normalize-space(.)=${JSON.stringify(title)}]]`)), 10000);
}

async function dialogGone(driver) {
  await driver.wait(async () => (await countIn(driver, '[role=dialog]')) === 0, 10000);
}

/** "2h 5m", "1m 15s", "45s" back to seconds (the hour form drops the seconds). */
function durationSeconds(text) {
  let m = /^(\d+)h (\d+)m$/.exec(text);
  if (m) return Number(m[1]) * 3600 + Number(m[2]) * 60;
  m = /^(\d+)m (\d+)s$/.exec(text);
  if (m) return Number(m[1]) * 60 + Number(m[2]);
  m = /^(\d+)s$/.exec(text);
  if (m) return Number(m[1]);
  throw new Error(`not a duration: ${JSON.stringify(text)}`);
}

async function openTab(driver, label) {
  // The workspace has painted once the welcome screen is up.
  await driver.wait(until.elementLocated(byText('button', 'Start Agent')), 30000);
  await (await driver.wait(until.elementLocated(css(`[data-testid=sidebar-rail] button[aria-label="${label}"]`)), 30000))
    .click();
}

describe('the side panels', () => {
  test('editor: browse, open, edit and save with Ctrl+S; follow agent writes; ask before losing edits', { timeout: TEST_MS }, async () => {
    const { home, agents: [agent] } = signedInHome('editor', [{ dir: 'proj', sessionId: 'demo-session' }]);
    const realFolder = agent.workspace;
    const appJs = path.join(realFolder, 'src/app.js');
    const readme = path.join(realFolder, 'README.md');
    writeFile(appJs, 'export function greet(name) {\n  return `hi ${name}`;\n}\n');
    writeFile(readme, '# Demo project\n\nNotes for the demo.\n');
    writeFile(path.join(realFolder, 'node_modules/skip.js'), 'left out of the tree\n');

    const app = await launch({ home, env: baseEnv });
    const { driver } = app;
    try {
      await composer(driver);
      const expand = await driver.wait(until.elementLocated(css('[data-testid=editor-panel] button[title="Expand editor"]')), 15000);
      // The editor's code is not part of the start, nor of the collapsed panel:
      // it loads when the panel is first expanded.
      const monacoAtStart = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
        requestAnimationFrame(() => setTimeout(() => done({
          sheet: !!document.querySelector('link[href*="/assets/monaco-"]'), code: !!self.MonacoEnvironment }), 50));`);
      assert.deepEqual(monacoAtStart, { sheet: false, code: false });
      await expand.click();

      // Browse: the root, then src; node_modules is not listed.
      await (await driver.wait(until.elementLocated(css(`[data-folder="${realFolder}"]`)), 10000)).click();
      await (await driver.wait(until.elementLocated(css(`[data-folder="${realFolder}/src"]`)), 10000)).click();
      const fileRow = await driver.wait(until.elementLocated(css(`[data-file="${appJs}"]`)), 10000);
      assert.equal((await driver.findElements(css(`[data-folder="${realFolder}/node_modules"]`))).length, 0);
      await fileRow.click();
      await driver.wait(async () => (await editorTitle(driver)) === 'app.js', 10000)
        .catch(async () => assert.fail(`editor title: ${JSON.stringify(await editorTitle(driver))}`));
      await waitEditorText(driver, (t) => t.includes('export function greet(name)'), 'the file read from disk', 30000);
      assert.equal(await fileRow.getAttribute('aria-current'), 'true');
      await shot(driver, 'editor-open');

      // Read-only until the edit switch is on: typing changes nothing.
      await typeInEditor(driver, 'zzz');
      assert.equal(await isDirty(driver), false);
      assert.ok(!(await editorText(driver)).includes('zzz'));

      await (await driver.findElement(css('[data-testid=editor-panel] button[title="Edit file"]'))).click();
      await typeInEditor(driver, ctrl(Key.HOME), 'const added = 42;', Key.ENTER);
      await driver.wait(() => isDirty(driver), 5000);
      await shot(driver, 'editor-dirty');
      await typeInEditor(driver, ctrl('s'));
      await driver.wait(async () => fs.readFileSync(appJs, 'utf8').startsWith('const added = 42;\nexport function greet'), 10000);
      await driver.wait(async () => !(await isDirty(driver)), 5000);
      assert.equal(fs.readFileSync(appJs, 'utf8'), 'const added = 42;\nexport function greet(name) {\n  return `hi ${name}`;\n}\n');

      // The agent writes the open, saved file: the editor shows the new text.
      await send(driver, '/write src/app.js export const fromAgent = 7;');
      await allowIfAsked(driver);
      await driver.wait(async () => fs.readFileSync(appJs, 'utf8') === 'export const fromAgent = 7;', 20000);
      await waitEditorText(driver, (t) => t.includes('fromAgent = 7') && !t.includes('greet'), "the agent's text");
      assert.equal(await isDirty(driver), false);
      await shot(driver, 'editor-agent-write');

      // Unsaved edits and another agent write: the editor keeps the user's text,
      // and saving asks before replacing the agent's change.
      await typeInEditor(driver, ctrl(Key.END), ' // mine');
      await driver.wait(() => isDirty(driver), 5000);
      await send(driver, '/write src/app.js export const fromAgent = 8;');
      await allowIfAsked(driver);
      await driver.wait(async () => fs.readFileSync(appJs, 'utf8') === 'export const fromAgent = 8;', 20000);
      // The agent's turn is over (its closing line shows twice now), so the page has heard of the change.
      await driver.wait(async () => (await driver.executeScript(
        "return document.querySelector('[data-testid=agent-view]').innerText.split('Wrote 27 characters to src/app.js').length - 1")) === 2, 20000);
      assert.ok((await editorText(driver)).includes('fromAgent = 7; // mine'));
      await typeInEditor(driver, ctrl('s'));
      const overwrite = await dialog(driver, 'File changed on disk');
      await shot(driver, 'editor-overwrite-question');
      await (await overwrite.findElement(byText('button', 'Cancel'))).click();
      await dialogGone(driver);
      assert.equal(fs.readFileSync(appJs, 'utf8'), 'export const fromAgent = 8;');
      assert.equal(await isDirty(driver), true);

      // Opening another file with unsaved edits asks first; cancel keeps them, confirm drops them.
      const readmeRow = await driver.findElement(css(`[data-file="${readme}"]`));
      await readmeRow.click();
      let ask = await dialog(driver, 'Discard unsaved changes?');
      assert.match(await ask.getText(), /app\.js has changes that were not saved/);
      await shot(driver, 'editor-discard-question');
      await (await ask.findElement(byText('button', 'Cancel'))).click();
      await dialogGone(driver);
      assert.equal(await editorTitle(driver), 'app.js');
      assert.ok((await editorText(driver)).includes('// mine'));

      await readmeRow.click();
      ask = await dialog(driver, 'Discard unsaved changes?');
      await (await ask.findElement(byText('button', 'Discard changes'))).click();
      await dialogGone(driver);
      await waitEditorText(driver, (t) => t.includes('# Demo project'), 'README.md');
      assert.equal(await editorTitle(driver), 'README.md');
      assert.equal(await isDirty(driver), false);
      assert.equal(fs.readFileSync(appJs, 'utf8'), 'export const fromAgent = 8;');
    } catch (e) {
      await shot(driver, 'failed-editor').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('graph: the progress strip while the sidecar starts, then its page in the frame', { skip: noStandIns, timeout: TEST_MS }, async (t) => {
    if (!(await graphPortFree(t))) return;
    const { home } = signedInHome('graph');
    const log = path.join(home, 'sidecar.log');
    installStandIn(home, '.cache/nalvocode/quarn/nalvo-codebase-memory', 'standin-quarn-sidecar', {
      log, ui: { delay_ms: 2500, reply: 'HTTP/1.1 200 OK', lifetime_ms: 60000 },
    });
    const app = await launch({ home, env: baseEnv });
    const { driver } = app;
    try {
      await openTab(driver, 'Graph');
      await driver.wait(until.elementLocated(css('[data-testid=graph-panel] .progress-indeterminate')), 10000);
      assert.equal((await driver.findElements(css('[data-testid=graph-panel] iframe'))).length, 0);
      await shot(driver, 'graph-starting');

      const frame = await driver.wait(until.elementLocated(css('[data-testid=graph-panel] iframe')), 30000);
      // The frame shows the address exactly as the host answered it.
      assert.equal(await driver.executeScript("return arguments[0].getAttribute('src')", frame), `http://127.0.0.1:${GRAPH_PORT}`);
      assert.equal(await frame.getAttribute('title'), 'Codebase Graph');
      assert.equal((await driver.findElements(css('[data-testid=graph-panel] .progress-indeterminate'))).length, 0);
      assert.equal((await driver.findElements(css('[data-testid=graph-panel] [role=alert]'))).length, 0);
      // The frame holds what the sidecar served.
      await driver.switchTo().frame(frame);
      await driver.wait(async () => (await driver.executeScript('return document.body ? document.body.innerText : ""')).trim() === 'ok', 10000);
      await driver.switchTo().defaultContent();
      await shot(driver, 'graph-ready');
      const runs = fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      assert.deepEqual(runs, [['--ui=true', `--port=${GRAPH_PORT}`]]);
    } catch (e) {
      await shot(driver, 'failed-graph-ready').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
      killStandInsOf(home);
    }
  });

  test('graph: a sidecar that never listens ends in the host\'s error text, verbatim', { skip: noStandIns, timeout: TEST_MS }, async (t) => {
    if (!(await graphPortFree(t))) return;
    const { home } = signedInHome('graph-never');
    installStandIn(home, '.cache/nalvocode/quarn/nalvo-codebase-memory', 'standin-quarn-sidecar', {
      ui: { reply: 'never', lifetime_ms: 60000 },
    });
    const app = await launch({ home, env: baseEnv });
    const { driver } = app;
    try {
      await openTab(driver, 'Graph');
      await driver.wait(until.elementLocated(css('[data-testid=graph-panel] .progress-indeterminate')), 10000);
      // The host probes 50 times, 200 ms apart, before it gives up.
      const outcome = await driver.wait(until.elementLocated(
        css('[data-testid=graph-panel] [role=alert], [data-testid=graph-panel] iframe')), 60000);
      if ((await outcome.getTagName()).toLowerCase() === 'iframe') {
        t.skip(`another program began answering on 127.0.0.1:${GRAPH_PORT} during the test`);
        return;
      }
      const alert = outcome;
      assert.equal(await alert.getText(), NOT_READY);
      assert.equal((await driver.findElements(css('[data-testid=graph-panel] .progress-indeterminate'))).length, 0);
      assert.equal((await driver.findElements(css('[data-testid=graph-panel] iframe'))).length, 0);
      await driver.findElement(byText('span', 'Index a repository to see the graph'));
      await shot(driver, 'graph-error');
    } catch (e) {
      await shot(driver, 'failed-graph-never').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
      killStandInsOf(home);
    }
  });

  test('memory: the first search shows at most five cards, a user search shows them all', { skip: noStandIns, timeout: TEST_MS }, async () => {
    const { home } = signedInHome('memory');
    const log = path.join(home, 'mcp.log');
    const lines = [
      '[decision] Use WAL mode (see ADR 12)',
      '[fact] The build runs on Debian 12',
      '',
      '[note] Deploys go out on Tuesdays',
      '- [fact] tagged late (kept as a note)',
      '[fact]',
      'Release notes live in docs/',
      '[decision] Keep one store for the page',
    ];
    const reply = (result) => `{"jsonrpc":"2.0","id":$ID,"result":${JSON.stringify(result)}}`;
    installStandIn(home, '.cache/nalvocode/memory/nalvo-memory', 'standin-mcp-server', {
      log,
      replies: {
        initialize: [reply({ protocolVersion: '2024-11-05', capabilities: {} })],
        'tools/list': [reply({ tools: [{ name: 'recall_memory' }] })],
        // Each search takes a moment, long enough for a second Enter to land while it runs.
        'tools/call': ['@sleep:700', reply({ content: [{ type: 'text', text: `\n${lines.join('\n')}\n` }] })],
      },
    });
    const app = await launch({ home, env: baseEnv });
    const { driver } = app;
    const cards = () => driver.executeScript(
      `return Array.from(document.querySelectorAll('[data-testid=memory-list] [data-type]')).map(c => ({
         type: c.getAttribute('data-type'),
         title: c.firstElementChild.innerText.trim(),
         summary: c.querySelector('p').textContent }))`);
    try {
      await openTab(driver, 'Memory');
      await driver.wait(async () => (await cards()).length > 0, 30000);
      assert.deepEqual(await cards(), [
        { type: 'decision', title: 'Use WAL mode', summary: '[decision] Use WAL mode (see ADR 12)' },
        { type: 'fact', title: 'The build runs on Debian 12', summary: '[fact] The build runs on Debian 12' },
        { type: 'note', title: 'Deploys go out on Tuesdays', summary: '[note] Deploys go out on Tuesdays' },
        { type: 'note', title: '- [fact] tagged late', summary: '- [fact] tagged late (kept as a note)' },
        { type: 'fact', title: 'Memory entry', summary: '[fact]' },
      ]);
      await shot(driver, 'memory-first');

      const field = await driver.findElement(css('[data-testid=memory-panel] input[placeholder="Search memory across projects..."]'));
      // The second Enter lands while the search runs: it starts no other one.
      await field.sendKeys('deploy "quickly"', Key.ENTER, Key.ENTER);
      await driver.wait(async () => (await cards()).length === 7, 20000);
      const all = await cards();
      assert.deepEqual(all.slice(5).map((c) => [c.type, c.title]),
        [['note', 'Release notes live in docs/'], ['decision', 'Keep one store for the page']]);
      await shot(driver, 'memory-all');

      // Each search is one server session whose tool call carries the query and no project; the
      // Enter pressed during a search made none.
      const calls = fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
        .filter((m) => m.method === 'tools/call');
      assert.deepEqual(calls.map((c) => c.params), [
        { arguments: { query: '' }, name: 'recall_memory' },
        { arguments: { query: 'deploy "quickly"' }, name: 'recall_memory' },
      ]);
    } catch (e) {
      await shot(driver, 'failed-memory').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('activity log and resources popover: agents with state, folder and running time; filter; memory and CPU per process', { timeout: TEST_MS }, async () => {
    const started = Date.now();
    const ago = (s) => new Date(started - s * 1000).toISOString();
    const { home, agents } = signedInHome('activity', [
      { dir: 'work/short-task', id: 'a0000000-0000-4000-8000-000000000001', name: 'Bruno Costa', color: '#E5484D',
        created_at: ago(75) },
      { dir: 'work/gamma-service', id: 'a0000000-0000-4000-8000-000000000002', name: 'Alice Ramos', color: '#30A46C',
        created_at: ago(2 * 3600 + 5 * 60 + 10) },
    ]);
    const app = await launch({ home, env: baseEnv });
    const { driver } = app;
    const rows = () => driver.executeScript(
      `return Array.from(document.querySelectorAll('[data-testid=activity-row]')).map(r => ({
         name: r.querySelector('.font-medium').innerText,
         tag: r.querySelector('.rounded').innerText,
         status: r.querySelector('[data-testid=activity-badge]').getAttribute('data-status'),
         message: r.querySelector('p').innerText,
         duration: r.querySelector('[data-testid=activity-duration]')?.innerText ?? null }))`);
    try {
      await composer(driver);

      await (await driver.findElement(css('[data-testid=sidebar-rail] button[aria-label="Activity"]'))).click();
      await driver.wait(async () => (await rows()).length === 2, 15000);
      const shown = await rows();
      const elapsed = (Date.now() - started) / 1000;
      assert.deepEqual(shown.map((r) => [r.name, r.tag, r.message]), [
        ['Alice Ramos', 'Spawn', `Working in ${agents[1].workspace}`],
        ['Bruno Costa', 'Spawn', `Working in ${agents[0].workspace}`],
      ]);
      for (const r of shown) assert.ok(['done', 'thinking', 'running', 'error'].includes(r.status), r.status);
      // Durations were taken when the list last changed: between the age at launch and now.
      const alice = durationSeconds(shown[0].duration);
      assert.ok(alice >= 2 * 3600 + 5 * 60 && alice <= 2 * 3600 + 5 * 60 + 10 + elapsed, shown[0].duration);
      assert.match(shown[1].duration, /^\d+m \d+s$/);
      const bruno = durationSeconds(shown[1].duration);
      assert.ok(bruno >= 75 && bruno <= 75 + elapsed, `${shown[1].duration} after ${elapsed} s`);
      await shot(driver, 'activity');

      const filter = await driver.findElement(css('[data-testid=activity-panel] input[placeholder="Search activity..."]'));
      const names = async () => (await rows()).map((r) => r.name);
      for (const [text, expected] of [
        ['ALICE', ['Alice Ramos']],
        ['short-task', ['Bruno Costa']],
        [`${path.basename(home)}/work`, ['Alice Ramos', 'Bruno Costa']],
        ['nobody here', []],
      ]) {
        await filter.sendKeys(text);
        await driver.wait(async () => JSON.stringify(await names()) === JSON.stringify(expected), 5000)
          .catch(async () => assert.fail(`filter ${text}: ${JSON.stringify(await names())}`));
        if (text === 'ALICE') await shot(driver, 'activity-filtered');
        await filter.sendKeys(...Array(text.length).fill(Key.BACK_SPACE));
      }
      await driver.wait(async () => (await names()).length === 2, 5000);

      // Resources: one line per running demo agent, by name, with the process's memory and CPU.
      await (await driver.findElement(css('[data-testid=sidebar-rail] button[aria-label="Resources"]'))).click();
      const entries = () => driver.executeScript(
        `return Array.from(document.querySelectorAll('[data-testid=resource-entry]')).map(e => {
           const [label, pid] = Array.from(e.querySelector('.min-w-0').children).map(c => c.innerText);
           const [mem, cpu] = Array.from(e.lastElementChild.children).map(c => c.innerText);
           const avatar = e.firstElementChild;
           return { label, pid, mem, cpu, initial: avatar.innerText, colour: getComputedStyle(avatar).backgroundColor };
         })`);
      // Both agents named: each has a host session by then.
      await driver.wait(async () => JSON.stringify((await entries()).map((l) => l.label).sort()) === '["Alice Ramos","Bruno Costa"]', 20000)
        .catch(async () => assert.fail(`resources: ${JSON.stringify(await entries())}`));
      const listed = await entries();
      const colours = { 'Alice Ramos': 'rgb(48, 164, 108)', 'Bruno Costa': 'rgb(229, 72, 77)' };
      let sum = 0;
      for (const { label, pid: pidLine, mem, cpu, initial, colour } of listed) {
        assert.equal(initial, label[0]);
        assert.equal(colour, colours[label]);
        const pid = Number(/^pid (\d+)$/.exec(pidLine)?.[1]);
        assert.ok(pid > 0, pidLine);
        assert.match(fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'), /mock-acp-agent\.mjs/);
        const mb = Number(/^(\d+\.\d) MB$/.exec(mem)?.[1]);
        assert.ok(mb > 1, mem);
        assert.match(cpu, /^\d+\.\d% cpu$/);
        sum += mb;
      }
      const footer = await driver.findElement(css('[data-testid=resource-total]'));
      const total = Number(/^(\d+) MB$/.exec(await footer.getText())?.[1]);
      // The footer follows the same answer as the lines, give or take a poll in between.
      assert.ok(Math.abs(total - sum) <= Math.max(5, sum * 0.2), `${total} vs ${sum}`);
      await driver.findElement(byText('span', '2 processes'));
      // 280 px wide, to the right of the rail and clear of it by 8 px, its end level with the button's.
      const box = await driver.executeScript(`
        const rect = (e) => e.getBoundingClientRect();
        const pop = rect(document.querySelector('[data-testid=resource-list]').closest('[data-radix-popper-content-wrapper] > *'));
        const rail = rect(document.querySelector('[data-testid=sidebar-rail]'));
        const button = rect(document.querySelector('[data-testid=sidebar-rail] button[aria-label=Resources]'));
        return { width: pop.width, gap: pop.left - rail.right, endGap: pop.bottom - button.bottom };`);
      assert.deepEqual({ ...box, endGap: Math.round(box.endGap) }, { width: 280, gap: 8, endGap: 0 });
      await shot(driver, 'resources');
    } catch (e) {
      await shot(driver, 'failed-activity').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('plan: a long finished task shows whole in the chat; many repositories keep to their share of the objectives panel', { timeout: TEST_MS }, async () => {
    const home = signIn(freshHome('panels-plan'));
    // Sixty git folders on a committed branch: their lines alone are taller than the panel.
    const first = path.join(home, 'repos/repo-01');
    const git = (...args) => execFileSync('git', ['-C', first, ...args], { stdio: 'ignore' });
    fs.mkdirSync(first, { recursive: true });
    git('init', '-q', '-b', 'main');
    git('-c', 'user.name=e2e', '-c', 'user.email=e2e@example.com', 'commit', '-q', '--allow-empty', '-m', 'start');
    const repos = [first];
    for (let i = 2; i <= 60; i++) {
      repos.push(path.join(home, `repos/repo-${String(i).padStart(2, '0')}`));
      fs.cpSync(first, repos.at(-1), { recursive: true });
    }
    const proj = path.join(home, 'proj');
    fs.mkdirSync(proj);
    writeSavedState(home, [agentRecord({ sessionId: 'demo-session', workspace: proj, workspaces: [proj, ...repos] })]);
    const long = 'Rewrite the importer so that every malformed row of the supplier spreadsheet is reported with its '
      + 'line number, the column that failed and the value found there, instead of stopping the whole import at the '
      + 'first bad row, and keep the rows that were read correctly so that nothing the user already checked is lost';
    const app = await launch({ home, env: baseEnv });
    const { driver } = app;
    try {
      await send(driver, `/plan ${long}; Ship it`);
      await driver.wait(async () => (await countIn(driver, '[data-testid=chat-list] [data-item-kind=task_done]')) === 2, 20000);
      const chip = await driver.executeScript(`
        const chip = document.querySelector('[data-testid=chat-list] [data-item-kind=task_done]');
        chip.scrollIntoView({ block: 'center' });
        const text = chip.lastElementChild;
        const style = getComputedStyle(text);
        return { content: chip.textContent, right: chip.getBoundingClientRect().right,
          listRight: document.querySelector('[data-testid=chat-list]').getBoundingClientRect().right,
          lineHeight: parseFloat(style.lineHeight), textHeight: text.getBoundingClientRect().height,
          scrollWidth: text.scrollWidth, clientWidth: text.clientWidth };`);
      assert.ok(chip.content.includes(long), `the chip lost part of the task: ${chip.content}`);
      assert.ok(chip.scrollWidth <= chip.clientWidth, `the task is cut: ${JSON.stringify(chip)}`);
      assert.ok(chip.textHeight >= 2 * chip.lineHeight, `the task does not wrap: ${JSON.stringify(chip)}`);
      assert.ok(chip.right <= chip.listRight, `the chip overflows the chat: ${JSON.stringify(chip)}`);

      await (await driver.findElement(css('[data-testid=agent-view] button[aria-label=Objectives]'))).click();
      await driver.wait(async () => (await countIn(driver, 'aside [data-testid=repository] [title]')) === 60, 20000);
      const sizes = await driver.executeScript(`
        const panel = document.querySelector('[data-testid=agent-view] aside').getBoundingClientRect();
        const list = document.querySelector('aside [data-testid=repository] [title]').parentElement.getBoundingClientRect();
        const activity = document.querySelector('aside [data-testid=activity-list]').getBoundingClientRect();
        return { panel: [panel.top, panel.bottom, panel.height], list: list.height,
          activity: [activity.top, activity.bottom, activity.height] };`);
      await shot(driver, 'objectives-many-repositories');
      const [panelTop, panelBottom, panelHeight] = sizes.panel;
      const [activityTop, activityBottom, activityHeight] = sizes.activity;
      assert.ok(sizes.list <= 0.18 * panelHeight + 0.5, `repository list taller than 18% of the panel: ${JSON.stringify(sizes)}`);
      assert.ok(activityTop >= panelTop && activityBottom <= panelBottom + 0.5 && activityHeight >= 99.5,
        `activity list pushed out of view: ${JSON.stringify(sizes)}`);
    } catch (e) {
      await shot(driver, 'failed-plan').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('dictation: record from the microphone, stop, and the transcript lands in the composer', { timeout: TEST_MS }, async () => {
    const { home } = signedInHome('dictation', [{ dir: 'proj', sessionId: 'demo-session' }]);
    // The transcriber needs a model file; the stand-in only checks it exists.
    writeFile(path.join(home, '.cache/nalvocode/whisper/ggml-base.bin'), 'model');
    // The stand-in checks the command line; this wrapper answers a summary of
    // the recording's header instead of its raw bytes.
    const transcriber = path.join(home, 'bin/whisper-cli');
    writeFile(transcriber, `#!/bin/sh
'${path.join(repoRoot, 'host/tests/stand-ins/whisper-cli')}' "$@" > /dev/null || exit $?
f="$4"
n() { od -A n -t "$1" -j "$2" -N "$3" "$f" | tr -d ' '; }
echo "heard $(head -c 4 "$f")/$(tail -c +9 "$f" | head -c 8) format=$(n u2 20 2) channels=$(n u2 22 2) rate=$(n u4 24 4) bits=$(n u2 34 2) data=$(n u4 40 4) size=$(wc -c < "$f" | tr -d ' ')"
`, 0o755);
    const app = await launch({ home, env: { ...baseEnv, NALVO_WHISPER_BIN: transcriber } });
    const { driver } = app;
    try {
      const box = await composer(driver);
      await box.sendKeys('Note:  ');
      const button = await driver.findElement(css('[data-testid=agent-view] button[aria-label="Dictate (local Whisper)"]'));
      await button.click();
      await driver.wait(async () => (await button.getAttribute('data-state')) === 'recording', 10000)
        .catch(async () => assert.fail(`not recording: ${await driver.findElement(css('[data-testid=agent-view]')).getText()}`));
      assert.equal(await button.getAttribute('aria-label'), 'Recording — click to stop and transcribe');
      await shot(driver, 'dictation-recording');
      await sleep(1500); // let the mock microphone deliver some audio
      await button.click();
      await driver.wait(async () => (await box.getAttribute('value')).includes('heard'), 20000);
      await driver.wait(async () => (await button.getAttribute('data-state')) === 'idle', 10000);
      const draft = await box.getAttribute('value');
      const m = /^Note: heard RIFF\/WAVEfmt  format=1 channels=1 rate=16000 bits=16 data=(\d+) size=(\d+)$/.exec(draft);
      assert.ok(m, JSON.stringify(draft));
      const [data, size] = [Number(m[1]), Number(m[2])];
      assert.equal(size, data + 44);
      // About 1.5 s of 16-bit samples at 16 kHz: well above nothing, well below a minute.
      assert.ok(data > 16000 && data < 16000 * 2 * 60, `data size ${data}`);
      assert.equal(fs.readFileSync(path.join(home, 'whisper-args.txt'), 'utf8').split('\n')[0], '-m');
      await shot(driver, 'dictation-transcript');
    } catch (e) {
      await shot(driver, 'failed-dictation').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
    }
  });
});
