// A server of a brand without a driver of its own, in the window: the
// recorded Gigabyte/AMI BMC of the simulator is identified, shown as
// collected through standard Redfish, collected from the Tasks page, and its
// result (diagnostic data with the evidence snapshot beside it) listed and
// packaged like any other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { startProgram, startDevsim, openBrowser, openWindow, outDir, addDevice, buildPackage } from './helpers.mjs';

test('standard Redfish server: identify, collect, result, package', { timeout: 240000 }, async () => {
  const sim = await startDevsim(['--scenario', 'gigabyte', '--latency-ms', '20']);
  const prog = await startProgram({ idleExit: '2s' });
  const browser = await openBrowser();
  try {
    const page = await openWindow(browser, prog);
    await page.locator('#conn', { hasText: '已连接' }).waitFor();
    await addDevice(page, { customer: '演示医院', ...sim });
    const row = page.locator('#devices tbody tr').first();

    await page.getByRole('button', { name: '识别型号' }).click();
    await row.getByText('H262-Z63-00').waitFor({ timeout: 60000 });
    const devices = await page.evaluate(async () => (await (await fetch('/api/devices')).json()).devices);
    assert.equal(devices[0].vendor, 'GIGABYTE');
    assert.equal(devices[0].serial, 'GJG9NF512A000302');
    assert.equal(devices[0].status.login, 'ok');
    assert.equal(devices[0].status.login_message, '已登录；这个品牌没有专用驱动，收集时用标准 Redfish（诊断数据和证据快照）');

    // Offered for one-action collection, in both languages.
    await page.getByRole('link', { name: '任务' }).click();
    const pick = page.locator('tr', { hasText: sim.address });
    await pick.getByText('标准 Redfish', { exact: true }).waitFor();
    await page.screenshot({ path: join(outDir, 'zh-collect-standard.png') });
    await pick.click();
    await page.getByRole('button', { name: /开始收集/ }).click();
    const task = page.locator('#tasks tbody tr').first();
    await task.waitFor();
    await page.locator('#tasks tbody tr[data-state="done"]').waitFor({ timeout: 150000 });
    assert.match(await task.textContent(), /标准 Redfish 诊断数据/);

    const { path, dialog } = await buildPackage(page);
    assert.ok(existsSync(path), `package ${path} exists`);
    await dialog.getByRole('button', { name: '关闭' }).last().click();
    const results = page.locator('table tbody tr').first();
    assert.match(await results.textContent(), /GIGABYTE/);
    await page.screenshot({ path: join(outDir, 'zh-results-standard.png') });

    // The package, read by Python's zipfile: the result folder with both files,
    // and the snapshot inside it readable too.
    const listing = execFileSync('python3', ['-c', `
import io, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
snap = [n for n in names if n.endswith('/redfish_snapshot.zip')]
main = [n for n in names if n.endswith('/redfish_diagnostic_data.bin')]
inner = zipfile.ZipFile(io.BytesIO(z.read(snap[0])))
assert inner.testzip() is None
index = json.loads(inner.read('snapshot.json'))
print(len(snap), len(main), index['totals']['log_entries'], index['complete'])
`, path]).toString().trim();
    assert.equal(listing, '1 1 40 True');

    await page.locator('#tool-language').click();
    await page.getByRole('menuitem', { name: 'English' }).click();
    await page.getByRole('link', { name: 'Tasks' }).click();
    await page.locator('tr', { hasText: sim.address }).getByText('Standard Redfish', { exact: true }).first().waitFor();
    await page.context().close();
  } finally {
    await browser.close();
    await prog.stop();
    await sim.stop();
  }
});
