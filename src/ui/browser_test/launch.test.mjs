// The launch flow in a real browser: one-time address, session cookie, the
// page and its event stream, and the program leaving after its last window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startProgram, openBrowser, newPage, outDir, within } from './helpers.mjs';

test('the launch address opens the window once; closing it ends the program', async () => {
  const prog = await startProgram({ idleExit: '2s' });
  const browser = await openBrowser();
  try {
    const page = await newPage(browser);
    const first = await page.goto(prog.launch);
    assert.equal(first.status(), 200);
    assert.equal(page.url(), `${prog.origin}/`, 'the token is gone from the address bar');
    await page.locator('#conn', { hasText: '已连接' }).waitFor({ timeout: 10000 });
    assert.equal(await page.title(), '设备 - Kestrovan中心');
    const cookies = await page.context().cookies();
    const session = cookies.find((c) => c.name === `kvn_${new URL(prog.origin).port}`);
    assert.ok(session, 'session cookie set');
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Strict');
    await page.screenshot({ path: join(outDir, 'launch.png') });

    // The same address a second time, as a reload or a copied link would be.
    const other = await browser.newContext();
    const again = await other.newPage();
    const second = await again.goto(prog.launch);
    assert.equal(second.status(), 403);
    assert.match(await again.content(), /请通过 Kestrovan中心程序打开此页面/);
    await other.close();

    // The window closes: the program ends by itself after the idle time.
    await page.close();
    const code = await within(prog.exited, 20000, 'program exit after the window closed');
    assert.equal(code, 0, prog.stderr());
  } finally {
    await browser.close();
    await prog.stop();
  }
});
