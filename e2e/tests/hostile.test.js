// What an agent's reply or a framed page shows must not take over the window:
// the top frame stays on our page, web links leave only for the user's browser
// and only when clicked, the graph frame cannot reach the top window or the
// host's handler, a remote image in a reply is never fetched, an address an
// agent gave a tool call's image is opened only as a web link, and the audit
// key does not follow a redirect. Every "foreign" address here is a loopback
// server that records what reaches it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';

import { freshHome, inPage, launch, listenOn, saveShot, sleep } from '../lib/app.js';
import {
  By, agentEnv, agentRecord, byText, processAlive, sendPrompt, signIn, until, waitForChat, waitIdle, waitInPage,
  writeSavedState,
} from '../lib/agents.js';

const GRAPH_PORT = 9749;
const TEST_MS = 100000;
// How long a request that was wrongly let through gets to arrive.
const SETTLE_MS = 1500;

/**
 * A loopback server that records every request and answers with `answer(req)`
 * ({status, headers, body}), or an empty 200. Any origin may call it, so that
 * the page's requests are not stopped by the browser's own rules first. Null
 * when the fixed `port` stays taken.
 */
async function recordingServer({ port = 0, answer = () => ({}) } = {}) {
  const seen = [];
  const server = http.createServer((req, res) => {
    seen.push(`${req.method} ${req.url}`);
    const { status = 200, headers = {}, body = '' } = answer(req);
    res.writeHead(status, {
      'access-control-allow-origin': '*',
      'access-control-allow-headers': '*',
      'access-control-allow-methods': 'GET, POST',
      'content-type': 'text/html',
      ...headers,
    });
    res.end(body);
  });
  if (!(await listenOn(server, port))) return null;
  return {
    seen,
    base: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

/** A signed-in home whose desktop opener only writes down what it was asked to open. */
function homeWithOpener(label) {
  const home = signIn(freshHome(`hostile-${label}`));
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${home}/opened.txt'\n`, { mode: 0o755 });
  const base = agentEnv({ delayMs: 5 });
  return { home, env: { ...base, PATH: `${bin}:${base.PATH}` }, opened: () => readLines(path.join(home, 'opened.txt')) };
}

function readLines(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

/** Marks the running page, so that a reload or a replaced page shows as a missing mark. */
const markPage = (driver) => driver.executeScript('window.__hostileMark = 42');
async function assertSamePage(driver, what) {
  const [href, mark] = await driver.executeScript('return [location.href, window.__hostileMark]');
  assert.equal(href, 'nalvo://localhost/index.html', what);
  assert.equal(mark, 42, `${what}: the page was reloaded or replaced`);
}

/** The sending of the top frame to `url` by a script of the page changes nothing. */
async function assertTopStaysOn(driver, url, what) {
  await driver.executeScript('location.href = arguments[0]', url);
  await sleep(SETTLE_MS);
  await assertSamePage(driver, what);
}

/** The app on a signed-in home without agents, its workspace drawn and its page marked. */
async function launchWorkspace(label) {
  const { home, env, opened } = homeWithOpener(label);
  writeSavedState(home, []);
  const app = await launch({ home, env });
  await app.driver.wait(until.elementLocated(byText('button', 'Start Agent')), 30000);
  await markPage(app.driver);
  return { app, driver: app.driver, opened };
}

async function clickIn(driver, css) {
  await (await driver.wait(until.elementLocated(By.css(css)), 10000)).click();
}

const onTop = 'position:fixed;left:300px;z-index:99999;background:#fff';

/** A link of the page itself, `target` its target (none when null), drawn where a click reaches it. */
async function addLink(driver, id, href, target = null) {
  await driver.executeScript(`
    const a = document.createElement('a');
    a.id = arguments[0]; a.href = arguments[1]; a.textContent = 'a link';
    if (arguments[2]) a.target = arguments[2];
    a.style.cssText = arguments[3] + ';top:300px;padding:20px';
    document.body.appendChild(a);`, id, href, target, onTop);
}

/**
 * A frame of the page holding one link aimed at the top window. The frame
 * keeps the empty document every new frame starts with, filled by the page:
 * it loads nothing.
 */
async function addFrameWithTopLink(driver, frameId, href) {
  await driver.executeScript(`
    const f = document.createElement('iframe');
    f.id = arguments[0];
    f.style.cssText = arguments[2] + ';top:400px;width:300px;height:100px';
    document.body.appendChild(f);
    f.contentDocument.body.innerHTML = '<a id="to-top" target="_top" style="display:block;padding:20px">to the top</a>';
    f.contentDocument.getElementById('to-top').href = arguments[1];`, frameId, href, onTop);
}

async function clickInFrame(driver, frameId, css) {
  await driver.switchTo().frame(await driver.findElement(By.css(`#${frameId}`)));
  try {
    await clickIn(driver, css);
  } finally {
    await driver.switchTo().defaultContent();
  }
}

/**
 * Starts, through the page, an agent that echoes each line it reads, and the
 * page's listener for its echoes; answers its process id.
 */
async function startEchoAgent(driver, folder) {
  const started = await inPage(driver, async (ipc, dir) => {
    window.__echoes = [];
    await ipc.listen('acp:message', (e) => window.__echoes.push(e.payload.payload));
    const id = await ipc.invoke('acp_spawn', {
      workspace: dir, program: 'sh', args: ['-c', 'echo $$ > agent.pid; while read l; do echo "echo $l"; done'],
    });
    window.__agent = id;
    return id;
  }, folder);
  assert.equal(started.rejected, undefined, JSON.stringify(started));
  await driver.wait(async () => fs.existsSync(path.join(folder, 'agent.pid')), 10000);
  return Number(fs.readFileSync(path.join(folder, 'agent.pid'), 'utf8'));
}

/** The echo agent still runs and its answer to `word` still reaches the page. */
async function assertAgentAnswers(driver, agentPid, word, what) {
  assert.ok(processAlive(agentPid), `${what}: the agent was stopped`);
  const echoed = await inPage(driver, async (ipc, w) => {
    await ipc.invoke('acp_send', { id: window.__agent, payload: w });
    const deadline = Date.now() + 5000;
    while (!window.__echoes.includes(`echo ${w}`) && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 50));
    }
    return window.__echoes;
  }, word);
  assert.ok((echoed.value || []).includes(`echo ${word}`), `${what}: the page got no more events: ${JSON.stringify(echoed)}`);
}

describe('hostile content', () => {
  test('the top frame never leaves our page; clicked web links go to the browser', { timeout: TEST_MS }, async () => {
    const foreign = await recordingServer();
    const { app, driver, opened } = await launchWorkspace('top');
    try {
      // A script of the page sends the top frame elsewhere: refused before any request.
      await assertTopStaysOn(driver, `${foreign.base}/script-nav`, 'after a scripted navigation');

      // A link of the page itself, clicked, and a link in a frame aimed at the
      // top window, clicked: both open in the user's browser, nothing loads here.
      await addLink(driver, 'hostile-link', `${foreign.base}/clicked-link`);
      await addFrameWithTopLink(driver, 'hostile-frame', `${foreign.base}/frame-top-link`);
      await clickIn(driver, '#hostile-link');
      await clickInFrame(driver, 'hostile-frame', '#to-top');
      await driver.wait(async () => opened().length === 2, 10000).catch(() => {});
      await sleep(SETTLE_MS);
      await assertSamePage(driver, 'after clicked links');
      assert.deepEqual(opened(), [`${foreign.base}/clicked-link`, `${foreign.base}/frame-top-link`]);
      assert.deepEqual(foreign.seen, []);
    } catch (e) {
      await saveShot(driver, 'failed-hostile-top').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
      await foreign.close();
    }
  });

  test('the graph frame runs its own page but cannot open windows, move the top frame, leave its address, load our page\'s files or find the host\'s handler', { timeout: TEST_MS }, async (t) => {
    const foreign = await recordingServer();
    const hostilePage = `<!doctype html><body>
      <p id="state">starting</p>
      <p id="ours">waiting</p>
      <p id="handler">waiting</p>
      <a id="top-link" target="_top" href="${foreign.base}/top-link">top</a>
      <a id="blank-link" target="_blank" href="${foreign.base}/blank-link">blank</a>
      <a id="self-link" href="${foreign.base}/self-link">in the frame</a>
      <button id="open" onclick="window.open('${foreign.base}/open-click')">open</button>
      <button id="top" onclick="top.location = '${foreign.base}/top-click'">top</button>
      <script>
        const ours = document.createElement('script');
        ours.src = 'nalvo://localhost/index.html';
        ours.onload = () => { document.getElementById('ours').textContent = 'loaded'; };
        ours.onerror = () => { document.getElementById('ours').textContent = 'refused'; };
        document.body.appendChild(ours);
        // The host's handler: none in a frame, so nothing to post to.
        try {
          const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.nalvo;
          document.getElementById('handler').textContent = typeof h;
          if (h) h.postMessage({ cmd: 'read_file_content', json: '{"path":"/etc/hostname"}' })
            .then(() => { document.getElementById('handler').textContent = 'answered'; }, () => {});
        } catch (e) { document.getElementById('handler').textContent = 'failed: ' + e; }
        try { window.open('${foreign.base}/open-script'); } catch (e) {}
        try { top.location = '${foreign.base}/top-script'; } catch (e) {}
        fetch('/api/ping').then((r) => r.text()).then((t) => { document.getElementById('state').textContent = 'ran ' + t; },
          (e) => { document.getElementById('state').textContent = 'fetch failed ' + e; });
      </script></body>`;
    const sidecar = await recordingServer({
      port: GRAPH_PORT,
      answer: (req) => ({ body: req.url === '/api/ping' ? 'pong' : hostilePage }),
    });
    if (!sidecar) {
      t.skip(`another program answers on 127.0.0.1:${GRAPH_PORT}`);
      await foreign.close();
      return;
    }
    const { app, driver, opened } = await launchWorkspace('graph');
    try {
      await clickIn(driver, '[data-testid=sidebar-rail] button[aria-label="Graph"]');
      const frame = await driver.wait(until.elementLocated(By.css('[data-testid=graph-panel] iframe')), 30000);
      await driver.switchTo().frame(frame);
      // Its own script runs and reaches its own server.
      await driver.wait(async () => (await driver.findElement(By.css('#state')).getText()) === 'ran pong', 10000);
      // Our page's files are for our page alone.
      await driver.wait(async () => (await driver.findElement(By.css('#ours')).getText()) !== 'waiting', 10000);
      assert.equal(await driver.findElement(By.css('#ours')).getText(), 'refused');
      assert.equal(await driver.findElement(By.css('#handler')).getText(), 'undefined');
      for (const id of ['self-link', 'top-link', 'blank-link', 'open', 'top']) await clickIn(driver, `#${id}`);
      // Not even the frame itself left the sidecar's page.
      assert.equal(await driver.executeScript('return location.href'), `http://127.0.0.1:${GRAPH_PORT}/`);
      await driver.switchTo().defaultContent();
      await sleep(SETTLE_MS);
      await assertSamePage(driver, 'after the framed page tried to leave');
      assert.deepEqual(foreign.seen, []);
      assert.deepEqual(opened(), []);

      // The sidecar's own address is for the frame only, never for the top.
      await assertTopStaysOn(driver, `http://127.0.0.1:${GRAPH_PORT}/in-the-top-frame`,
        'after sending the top frame to the sidecar');
    } catch (e) {
      await saveShot(driver, 'failed-hostile-graph').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
      await sidecar.close();
      await foreign.close();
    }
  });

  test('a refused move of the top frame to the sidecar\'s address stops nothing and the page keeps its events', { timeout: TEST_MS }, async (t) => {
    // Once with the address answering (refused when its answer comes) and once
    // with nothing there (the failed load must not show an error page instead).
    const sidecar = await recordingServer({ port: GRAPH_PORT });
    if (!sidecar) {
      t.skip(`another program answers on 127.0.0.1:${GRAPH_PORT}`);
      return;
    }
    const { app, driver } = await launchWorkspace('sidecar-top');
    const folder = fs.mkdtempSync(path.join(app.home, 'agent-'));
    try {
      const agentPid = await startEchoAgent(driver, folder);

      for (const [what, before] of [['answering', () => undefined], ['not listening', () => sidecar.close()]]) {
        await before();
        await assertTopStaysOn(driver, `http://127.0.0.1:${GRAPH_PORT}/top-${what.replace(' ', '-')}`,
          `after sending the top frame to the sidecar (${what})`);
        await assertAgentAnswers(driver, agentPid, what.replace(' ', '-'), what);
      }
    } catch (e) {
      await saveShot(driver, 'failed-hostile-sidecar-top').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
      await sidecar.close();
    }
  });

  test('about:blank and about:srcdoc never take the top frame, by script or by a link of the page or of a frame, and stop nothing', { timeout: TEST_MS }, async () => {
    const { app, driver } = await launchWorkspace('about');
    const folder = fs.mkdtempSync(path.join(app.home, 'agent-'));
    try {
      const agentPid = await startEchoAgent(driver, folder);
      const ways = [];
      for (const address of ['about:blank', 'about:srcdoc']) {
        const name = address.slice('about:'.length);
        ways.push(
          [`${address} by script`, () => driver.executeScript('location.href = arguments[0]', address)],
          [`${address} by a replacing script`, () => driver.executeScript('location.replace(arguments[0])', address)],
          [`${address} by a link of the page`, async () => {
            await addLink(driver, `page-${name}`, address, '_top');
            await clickIn(driver, `#page-${name}`);
          }],
          [`${address} by a link of a frame`, async () => {
            await addFrameWithTopLink(driver, `frame-${name}`, address);
            await clickInFrame(driver, `frame-${name}`, '#to-top');
          }],
        );
      }
      let n = 0;
      for (const [what, navigate] of ways) {
        await navigate();
        await sleep(SETTLE_MS);
        await assertSamePage(driver, `after ${what}`);
        await assertAgentAnswers(driver, agentPid, `word-${++n}`, what);
      }
    } catch (e) {
      await saveShot(driver, 'failed-hostile-about').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
    }
  });

  test('the sidecar\'s address is refused at the top frame before its request leaves, and frames still reach it', { timeout: TEST_MS }, async (t) => {
    const foreign = await recordingServer();
    const sidecar = await recordingServer({
      port: GRAPH_PORT,
      answer: (req) => (req.url === '/redirect' ? { status: 302, headers: { location: `${foreign.base}/redirected` } } : {}),
    });
    if (!sidecar) {
      t.skip(`another program answers on 127.0.0.1:${GRAPH_PORT}`);
      await foreign.close();
      return;
    }
    const { app, driver } = await launchWorkspace('sidecar-request');
    const address = `http://127.0.0.1:${GRAPH_PORT}`;
    try {
      await assertTopStaysOn(driver, `${address}/by-script`, 'after a script sent the top frame to the sidecar');
      await assertTopStaysOn(driver, `${address}/redirect`, 'after a script sent the top frame to a redirect');
      await addLink(driver, 'sidecar-link', `${address}/by-link`, '_top');
      await clickIn(driver, '#sidecar-link');
      await sleep(SETTLE_MS);
      await assertSamePage(driver, 'after a link sent the top frame to the sidecar');
      assert.deepEqual(sidecar.seen, [], 'a request for the top frame reached the sidecar');
      assert.deepEqual(foreign.seen, [], 'a redirect of the sidecar was followed');

      await driver.executeScript(`const f = document.createElement('iframe');
        f.src = arguments[0]; document.body.appendChild(f);`, `${address}/in-a-frame`);
      await driver.wait(async () => sidecar.seen.includes('GET /in-a-frame'), 10000)
        .catch(() => assert.fail(`a frame did not reach the sidecar: ${JSON.stringify(sidecar.seen)}`));
      await assertSamePage(driver, 'after a frame loaded the sidecar');
    } catch (e) {
      await saveShot(driver, 'failed-hostile-sidecar-request').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
      await sidecar.close();
      await foreign.close();
    }
  });

  test('a remote image in a reply is a link, and the audit post does not follow a redirect', { timeout: TEST_MS }, async () => {
    const images = await recordingServer();
    const elsewhere = await recordingServer();
    const audit = await recordingServer({
      answer: (req) => (req.method === 'POST' ? { status: 307, headers: { location: `${elsewhere.base}/collect` } } : {}),
    });
    const { home, env, opened } = homeWithOpener('reply');
    const folder = path.join(home, 'proj');
    fs.mkdirSync(folder);
    writeSavedState(home, [agentRecord({ sessionId: 'demo-session', workspace: folder, workspaces: [folder] })]);
    fs.mkdirSync(path.join(home, '.config/nalvocode'), { recursive: true });
    fs.writeFileSync(path.join(home, '.config/nalvocode/audit.json'),
      JSON.stringify({ url: audit.base, key: 'k-secret', ssoUserId: 'u-1' }));
    const app = await launch({ home, env });
    const { driver } = app;
    const remote = `${images.base}/beacon.png`;
    // One transparent pixel: an image the page may show.
    const pixel = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';
    try {
      await sendPrompt(driver, `see ![the beacon](${remote}) and ![a dot](${pixel})`);
      await waitForChat(driver, 'You said: see');
      await waitIdle(driver);
      const reply = await waitInPage(driver, `() => {
          const replies = document.querySelectorAll('[data-item-kind=reply]');
          const last = replies[replies.length - 1];
          // Streamed replies are drawn in steps: wait for the whole text, its images settled.
          if (!last || !last.querySelector('img[alt="a dot"]')) return null;
          if (Array.from(last.querySelectorAll('img')).some((i) => !i.complete)) return null;
          return {
            imgs: Array.from(last.querySelectorAll('img')).map((i) => ({ src: i.getAttribute('src'), loaded: i.complete && i.naturalWidth > 0 })),
            links: Array.from(last.querySelectorAll('a')).map((a) => ({ href: a.getAttribute('href'), text: a.textContent })),
          };
        }`, 10000, 'the reply never showed its images');
      assert.deepEqual(reply.imgs, [{ src: pixel, loaded: true }]);
      const link = reply.links.find((l) => l.href === remote);
      assert.ok(link, `no link to the remote image in ${JSON.stringify(reply.links)}`);
      assert.ok(link.text.includes('the beacon') && link.text.includes(remote), link.text);

      await driver.wait(async () => audit.seen.some((r) => r.startsWith('POST ')), 20000);
      await sleep(SETTLE_MS);
      assert.deepEqual(images.seen, []);
      assert.deepEqual(elsewhere.seen, []);
      assert.deepEqual(opened(), []);
    } catch (e) {
      await saveShot(driver, 'failed-hostile-reply').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
      await Promise.all([images.close(), elsewhere.close(), audit.close()]);
    }
  });

  test('the image of a tool call is no link to a local file, and only a web address is opened, by a click', { timeout: TEST_MS }, async () => {
    const web = await recordingServer();
    const { home, env, opened } = homeWithOpener('tool-image');
    const folder = path.join(home, 'proj');
    fs.mkdirSync(folder);
    const secret = path.join(home, 'secret', 'key.txt');
    fs.mkdirSync(path.dirname(secret));
    fs.writeFileSync(secret, 'k-secret\n');
    writeSavedState(home, [agentRecord({ sessionId: 'demo-session', workspace: folder, workspaces: [folder] })]);
    const app = await launch({ home, env });
    const { driver } = app;
    const fileUri = pathToFileURL(secret).href;
    // The address the agent chose; whether the picture came in its data; whether a click may hand the address on.
    const cases = [
      [fileUri, 'with its data', false],
      [fileUri, 'uri-only', false],
      [secret, 'with its data', false],
      [secret, 'uri-only', false],
      [`${web.base}/shot.png`, 'with its data', true],
    ];
    try {
      for (const [i, [uri, form, opens]] of cases.entries()) {
        const what = `${uri} ${form}`;
        await sendPrompt(driver, `/image ${uri}${form === 'uri-only' ? ' uri-only' : ''}`);
        await waitForChat(driver, `Showed the image at ${uri}.`);
        await waitIdle(driver);
        const card = await waitInPage(driver, `(n) => {
            const cards = document.querySelectorAll('[data-testid=chat-list] [data-item-kind=tool_call]');
            if (cards.length < n) return null;
            const card = cards[n - 1];
            const header = card.querySelector('button[aria-expanded]');
            if (header && header.getAttribute('aria-expanded') !== 'true') header.click();
            const figure = card.querySelector('[data-testid=tool-body] figure');
            if (!figure) return null;
            const img = figure.querySelector('img');
            if (img && !img.complete) return null;
            return {
              imgs: [...figure.querySelectorAll('img')].map((i) => ({ src: i.getAttribute('src').slice(0, 22), loaded: i.naturalWidth > 0 })),
              // Links that lead out of the page (a relative address stays on the page's own files, as in replies).
              links: [...card.querySelectorAll('a')].map((a) => new URL(a.href))
                .filter((u) => u.protocol !== location.protocol || u.host !== location.host).map((u) => u.href),
              caption: figure.textContent,
            };
          }`, 10000, `${what}: the card never showed the image`, i + 1);
        assert.ok(card.caption.includes('key.txt') || card.caption.includes('shot.png'), `${what}: ${JSON.stringify(card)}`);
        // No address of the agent's names this machine's files: not as a link, nor as an image loaded.
        assert.deepEqual(card.links, opens ? [uri] : [], what);
        if (form === 'uri-only') assert.deepEqual(card.imgs, [], `${what}: a local file was loaded as the picture`);
        else assert.deepEqual(card.imgs, [{ src: 'data:image/png;base64,', loaded: true }], what);

        // A click on the picture, or on the caption where there is none, hands nothing but a web address on.
        await driver.executeScript(`const cards = document.querySelectorAll('[data-testid=chat-list] [data-item-kind=tool_call]');
          const figure = cards[arguments[0]].querySelector('[data-testid=tool-body] figure');
          (figure.querySelector('img') || figure).click();`, i);
        if (opens) await driver.wait(async () => opened().length > 0, 10000).catch(() => undefined);
        else await sleep(SETTLE_MS);
        assert.deepEqual(opened(), opens ? [uri] : [], what);
        fs.rmSync(path.join(home, 'opened.txt'), { force: true });
      }
      assert.deepEqual(web.seen, [], 'the web address was fetched rather than left to the browser');
    } catch (e) {
      await saveShot(driver, 'failed-hostile-tool-image').catch(() => undefined);
      throw e;
    } finally {
      await app.stop();
      await web.close();
    }
  });
});
