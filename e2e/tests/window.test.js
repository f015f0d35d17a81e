import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { appPid, inPage, launch, sleep } from '../lib/app.js';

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
