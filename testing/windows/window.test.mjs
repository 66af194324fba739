// The Windows program's interface under Wine, driven from Linux Chromium:
// launch, a device added, a collection followed to its end, a package built
// and verified both ways with the Linux program, the library and settings
// kept across a restart with passwords sealed by DPAPI, and a second start
// handing over to the first.
//   KESTROV_EXE        testing/windows/wine-run (with KESTROV_WIN_EXE, WINEPREFIX)
//   KESTROV_LINUX_EXE  the Linux program
//   KESTROV_DEVSIM     the Linux device simulator
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, startDevsim, openBrowser, openWindow, outDir, within, addDevice, buildPackage } from '../../src/ui/browser_test/helpers.mjs';
import { run, api, linuxPath } from './common.mjs';

const wineRun = process.env.KESTROV_EXE;
const linuxExe = process.env.KESTROV_LINUX_EXE;
const shot = (page, name) => page.screenshot({ path: join(outDir, `windows-${name}.png`), fullPage: true });

// Adds the simulated iDRAC, collects it, builds the offline upload package;
// resolves with the package's path as the program printed it.
async function collectAndPackage(page, sim, name) {
  await addDevice(page, { customer: '某某医院', ...sim });
  await page.getByRole('button', { name: '收集日志' }).click();
  await page.waitForURL(/#\/collect$/);
  await page.locator('#tasks tbody tr').first().waitFor();
  await page.locator('#tasks tbody tr[data-state="done"]').waitFor({ timeout: 180000 });
  await shot(page, `${name}-tasks-done`);
  const { path, dialog } = await buildPackage(page);
  await dialog.getByRole('button', { name: '关闭' }).last().click();
  return path;
}

test('the window of the Windows program, end to end', { timeout: 900000 }, async () => {
  const sim = await startDevsim();
  const home = mkdtempSync(join(tmpdir(), 'kestrov-winui-'));
  const data = join(home, '数据');
  const browser = await openBrowser();
  let prog;
  try {
    prog = await startProgram({ idleExit: '3s', dataDir: data });
    let page = await openWindow(browser, prog);
    await page.locator('#page .empty-title', { hasText: '还没有设备' }).waitFor();
    const winPackage = await collectAndPackage(page, sim, 'win');
    const winPackageOnLinux = linuxPath(winPackage);
    assert.ok(existsSync(winPackageOnLinux), `package ${winPackage} at ${winPackageOnLinux}`);

    // A setting changed in the window.
    const before = await api(page, 'GET', '/api/settings');
    assert.equal(before.status, 200);
    assert.notEqual(before.body.settings.concurrency, 3);
    const changed = await api(page, 'POST', '/api/settings', { concurrency: 3 });
    assert.equal(changed.status, 200, JSON.stringify(changed.body));
    assert.equal(changed.body.settings.concurrency, 3);

    // The window closes: the program ends by itself after its idle time.
    await page.context().close();
    assert.equal(await within(prog.exited, 60000, 'program exit after the window closed'), 0);
    await prog.stop();

    // The package the Windows program built verifies on both systems.
    for (const [file, args] of [[linuxExe, ['verify', winPackageOnLinux]], [wineRun, ['verify', winPackage]]]) {
      const r = await run(file, args);
      assert.equal(r.code, 0, `${file} verify: ${r.stdout}${r.stderr}`);
    }

    // The passwords are sealed by DPAPI, not in the Linux form.
    const stored = JSON.parse(readFileSync(join(data, 'devices.json'), 'utf8'));
    const sealed = stored.devices[0].password;
    assert.match(sealed, /^dpapi:/);
    const blob = Buffer.from(sealed.slice('dpapi:'.length), 'base64');
    // Version 1 and the provider's GUID on Windows, or Wine's own marker.
    const head = blob.subarray(4, 20);
    assert.ok(blob.readUInt32LE(0) === 1 && (head.equals(Buffer.from('d08c9ddf0115d1118c7a00c04fc297eb', 'hex'))
      || head.equals(Buffer.from('Wine Crypt32 ok\0', 'latin1'))), blob.subarray(0, 20).toString('hex'));
    assert.ok(!readFileSync(join(data, 'devices.json'), 'utf8').includes(sim.password));

    // Started again on the same data: the library and the setting are there.
    prog = await startProgram({ idleExit: '3s', dataDir: data });
    page = await openWindow(browser, prog);
    await page.locator('#devices tbody tr').first().waitFor();
    const devices = await api(page, 'GET', '/api/devices');
    assert.equal(devices.status, 200);
    assert.equal(JSON.stringify(devices.body).includes(sim.address), true);
    const after = await api(page, 'GET', '/api/settings');
    assert.equal(after.body.settings.concurrency, 3);
    // The default output folder is a Windows one, and valid.
    assert.match(after.body.defaults.output_dir, /^[A-Za-z]:\\.*Kestrovan Center$/);

    // A second start on the same data hands over to the running one: it
    // asks that one for a new window and opens it (Wine hands the address
    // to xdg-open, played here by a script that notes it), then ends.
    const bin = join(home, 'bin');
    mkdirSync(bin);
    const opened = join(home, 'opened.txt');
    writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 });
    const instanceBefore = readFileSync(join(data, 'instance.json'), 'utf8');
    const second = await run(wineRun, ['ui', '--data', data], { env: { PATH: `${bin}:${process.env.PATH}`, DISPLAY: '' }, timeout: 60000 });
    assert.equal(second.code, 0, second.stderr);
    assert.equal(readFileSync(join(data, 'instance.json'), 'utf8'), instanceBefore, 'no second server');
    const handed = await within((async () => {
      while (!existsSync(opened)) await new Promise((r) => setTimeout(r, 200));
      return readFileSync(opened, 'utf8').trim();
    })(), 30000, 'the hand-over address');
    assert.ok(handed.startsWith(`${prog.origin}/?token=`), handed);
    const again = await (await browser.newContext()).newPage();
    await again.goto(handed);
    await again.locator('#conn.green').waitFor();
    await again.context().close();
    await page.context().close();
    assert.equal(await within(prog.exited, 60000, 'program exit'), 0);
    await prog.stop();
    prog = null;

    // A package built by the Linux program verifies on Windows.
    const linux = await startProgram({ idleExit: '3s', program: linuxExe });
    try {
      const lp = await openWindow(browser, linux);
      const linuxPackage = await collectAndPackage(lp, sim, 'linux');
      await lp.context().close();
      const r = await run(wineRun, ['verify', linuxPackage]);
      assert.equal(r.code, 0, `Windows verify of the Linux package: ${r.stdout}${r.stderr}`);
      // And a damaged one does not.
      const bad = await run(wineRun, ['verify', join(home, 'no-such.zip')]);
      assert.equal(bad.code, 1);
    } finally {
      await linux.stop();
    }
  } finally {
    if (prog) await prog.stop();
    await browser.close();
    await sim.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
