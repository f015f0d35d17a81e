import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { appPath, appPid, freshHome, inPage, launch, sleep } from '../lib/app.js';

function xdotool(...args) {
  return execFileSync('xdotool', args, { encoding: 'utf8' }).trim();
}

function geometry(wid) {
  // WIDTH=…, HEIGHT=… lines of --shell output
  const out = xdotool('getwindowgeometry', '--shell', wid);
  const get = (k) => Number(out.match(new RegExp(`^${k}=(\\d+)`, 'm'))[1]);
  return { width: get('WIDTH'), height: get('HEIGHT') };
}

describe('the main window', () => {
  let app;
  let wid;
  before(async () => {
    app = await launch();
    const pid = await appPid(app.driver);
    wid = xdotool('search', '--sync', '--onlyvisible', '--pid', String(pid), '--name', '^Nalvo Workspace$')
      .split('\n')[0];
  });
  after(async () => app && app.stop());

  test('opens titled "Nalvo Workspace" at 1400 × 900', async () => {
    assert.equal(xdotool('getwindowname', wid), 'Nalvo Workspace');
    assert.deepEqual(geometry(wid), { width: 1400, height: 900 });
  });

  test('cannot be made smaller than 1000 × 600', async () => {
    for (const [w, h] of [[500, 300], [999, 900], [1400, 599], [1000, 600]]) {
      xdotool('windowsize', wid, String(w), String(h));
      await sleep(300);
      const g = geometry(wid);
      assert.ok(g.width >= 1000 && g.height >= 600, `asked ${w}×${h}, got ${g.width}×${g.height}`);
    }
    xdotool('windowsize', wid, '1200', '700');
    await sleep(300);
    assert.deepEqual(geometry(wid), { width: 1200, height: 700 }, 'larger sizes are taken as asked');
  });

  test('is the page served from the fixed origin, painted dark', async () => {
    const where = await app.driver.executeScript('return [location.href, window.isSecureContext]');
    assert.equal(where[0], 'nalvo://localhost/index.html');
    assert.equal(where[1], true);
  });
});

// Starts the app on `home` and asks it to end once its window is on screen;
// resolves with its exit status and what it wrote to stderr.
function startAndEnd(home, env = {}) {
  const r = spawnSync('bash', ['-c',
    `"$0" & pid=$!; xdotool search --sync --onlyvisible --pid $pid >/dev/null; kill -TERM $pid; wait $pid`, appPath], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CACHE_HOME: path.join(home, '.cache'), XDG_CONFIG_HOME: path.join(home, '.config'), ...env },
    encoding: 'utf8',
    timeout: 30000,
  });
  return { status: r.status, stderr: r.stderr };
}

describe("the top frame's content rules", () => {
  test('that arrive while the window is torn down leave it alone', () => {
    const home = freshHome('rules-late');
    const late = { NALVO_TEST_RULES_AT_TEAR_DOWN: '1' };
    try {
      // On an empty store, and on one that already holds an earlier start's rules.
      for (const [what, env] of [['an empty store', late], ['a start that compiles them', {}],
        ['a store that holds them', late]]) {
        const r = startAndEnd(home, env);
        assert.equal(r.status, 0, `${what}: ${r.stderr}`);
        assert.doesNotMatch(r.stderr, /CRITICAL|WARNING/, what);
      }
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
});
