import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { inPage, launch, repoRoot } from '../lib/app.js';

// The editor chunk the page imports on demand; its name carries a content tag.
function editorChunk() {
  const dir = path.join(process.env.NALVO_DIST_DIR || path.join(repoRoot, 'dist'), 'assets');
  const name = fs.readdirSync(dir).find((f) => /^monaco-[\w-]+\.js$/.test(f));
  assert.ok(name, `no monaco chunk in ${dir}`);
  return `/assets/${name}`;
}

describe('the bundled code editor', () => {
  let app;
  before(async () => {
    app = await launch();
    await app.driver.manage().setTimeouts({ script: 90000 });
  });
  after(async () => app && app.stop());

  test('language workers start from the embedded assets and check code with no network', async () => {
    const r = await inPage(app.driver, async (_ipc, chunk) => {
      const { monaco } = await import(chunk);
      const host = document.createElement('div');
      host.style.cssText = 'position:fixed;left:0;top:0;width:600px;height:300px';
      document.body.appendChild(host);
      const editor = monaco.editor.create(host, { value: '', automaticLayout: true });
      const markersOf = async (value, language, file) => {
        const model = monaco.editor.createModel(value, language, monaco.Uri.parse(`file:///e2e/${file}`));
        editor.setModel(model);
        for (let i = 0; i < 150; i++) {
          const found = monaco.editor.getModelMarkers({ resource: model.uri });
          if (found.length > 0) return found.map((m) => m.message);
          await new Promise((res) => setTimeout(res, 100));
        }
        return [];
      };
      const json = await markersOf('{"a": }', 'json', 'bad.json');
      const ts = await markersOf('const n: number = "text";\n', 'typescript', 'bad.ts');
      const outside = performance
        .getEntriesByType('resource')
        .map((e) => e.name)
        .filter((u) => !u.startsWith('nalvo://localhost/') && !u.startsWith('blob:') && !u.startsWith('data:'));
      editor.dispose();
      host.remove();
      return { json, ts, outside };
    }, editorChunk());
    assert.equal(r.rejected, undefined, JSON.stringify(r));
    assert.ok(r.value.json.length > 0, 'the JSON worker reported no problem in invalid JSON');
    assert.ok(r.value.ts.some((m) => /not assignable/.test(m)), JSON.stringify(r.value.ts));
    assert.deepEqual(r.value.outside, []);
  });
});
