// The first screens a user meets, in the real window: sign-in with the
// stand-in agent tool, the workspace it opens on, and the language switch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { freshHome, launch, sleep, saveShot } from '../lib/app.js';
import { By, agentEnv, byText, signIn, waitFor } from '../lib/agents.js';

const shot = saveShot;
const toolEnv = agentEnv();

const signedInHome = (label) => signIn(freshHome(label));

async function texts(driver, css, attr) {
  return driver.executeScript(
    `return Array.from(document.querySelectorAll(arguments[0])).map(e => arguments[1] ? e.getAttribute(arguments[1]) : e.textContent)`,
    css, attr || null);
}

describe('the interface shell', () => {
  test('starts signed out, signs in with the agent tool and shows the workspace', async () => {
    const app = await launch({ env: toolEnv });
    const { driver } = app;
    try {
      const button = await waitFor(driver, byText('button', 'Continue with Nalvo'));
      await shot(driver, 'sign-in');
      assert.equal(await driver.findElements(By.css('[data-testid=sidebar-rail]')).then((l) => l.length), 0);
      await button.click();
      await waitFor(driver, By.css('[data-testid=sidebar-rail]'), 30000);
      await waitFor(driver, byText('button', 'Start Agent'));
      await shot(driver, 'workspace-welcome');
      // The e-mail comes with the poll's next look at the status.
      await waitFor(driver, By.css('[data-testid=user-badge]'), 10000);
      assert.deepEqual(await texts(driver, '[data-testid=user-badge] > *'), ['DE', 'demo']);
      await shot(driver, 'workspace-signed-in');
      const auth = JSON.parse(fs.readFileSync(path.join(app.home, '.nalvocode/auth.json'), 'utf8'));
      assert.equal(auth.nalvo.email, 'demo@example.com');
    } finally {
      await app.stop();
    }
  });

  test('switches the language at once and keeps it after a restart', async () => {
    const home = signedInHome('language');
    const first = await launch({ home, env: toolEnv });
    try {
      await waitFor(first.driver, byText('button', 'Start Agent'));
      await (await first.driver.findElement(By.xpath("//button[normalize-space(.)='PT']"))).click();
      await waitFor(first.driver, byText('button', 'Iniciar Agente'), 5000);
      assert.ok(await first.driver.findElement(By.css("button[aria-label='Grafo']")));
      await shot(first.driver, 'welcome-pt');
      // Give the coalesced save time to reach the state file.
      await sleep(1500);
    } finally {
      await first.stop();
    }
    const second = await launch({ home, env: toolEnv });
    try {
      await waitFor(second.driver, byText('button', 'Iniciar Agente'), 20000);
      const pressed = await second.driver.findElement(By.xpath("//button[normalize-space(.)='PT']"));
      assert.equal(await pressed.getAttribute('aria-pressed'), 'true');
    } finally {
      await second.stop();
    }
  });
});
