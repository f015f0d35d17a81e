import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { appPath, freshHome, inPage, launch } from '../lib/app.js';

describe('start and end of the application', () => {
  test('local storage and the close-time flush survive a restart', async () => {
    const home = freshHome('restart');
    const token = `kept-${Date.now()}`;
    const flushed = path.join(home, 'flushed.txt');
    const first = await launch({ home });
    try {
      await inPage(first.driver, (ipc, t, f) => {
        localStorage.setItem('nalvo.e2e', t);
        // The host awaits this at close, before the process ends.
        window.__NALVO_FLUSH__ = async () => {
          await new Promise((r) => setTimeout(r, 200));
          await ipc.invoke('write_file_content', { path: f, content: 'flushed' });
        };
      }, token, flushed);
    } finally {
      await first.stop();
    }
    assert.equal(fs.readFileSync(flushed, 'utf8'), 'flushed');

    const second = await launch({ home });
    try {
      const r = await inPage(second.driver, () => localStorage.getItem('nalvo.e2e'));
      assert.deepEqual(r, { value: token });
    } finally {
      await second.stop();
    }
  });

  test('start-up failures end the process with status 101 and say why', () => {
    const home = freshHome('fail');
    const cases = [
      [{ DISPLAY: '', WAYLAND_DISPLAY: '' }, /^fatal: running the application failed: /m],
      [{ NALVO_TEST_FAIL_CONTEXT: '1' },
        /failed: context build failure[^\n]*\nthe generated application context failed during its creation$/m],
    ];
    for (const [env, message] of cases) {
      const r = spawnSync(appPath, [], { env: { ...process.env, HOME: home, ...env }, encoding: 'utf8', timeout: 20000 });
      assert.equal(r.status, 101, JSON.stringify(env) + r.stderr);
      assert.match(r.stderr, message);
    }
  });

  test('ends with status 0 when asked to terminate', () => {
    const home = freshHome('term');
    const r = spawnSync('bash', ['-c',
      `"$0" & pid=$!; xdotool search --sync --onlyvisible --pid $pid >/dev/null; kill -TERM $pid; wait $pid`, appPath], {
      env: { ...process.env, HOME: home }, encoding: 'utf8', timeout: 20000,
    });
    assert.equal(r.status, 0, r.stderr);
  });
});
