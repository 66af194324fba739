// A day's work in the window, against the simulated iDRAC: add a device,
// collect, watch it finish live, package the result, switch the language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { existsSync } from 'node:fs';
import { startProgram, startDevsim, openBrowser, openWindow, outDir, within, addDevice, buildPackage } from './helpers.mjs';

const shot = (page, name) => page.screenshot({ path: join(outDir, `${name}.png`), fullPage: true });

test('add, collect, follow, package and switch language', { timeout: 300000 }, async () => {
  const sim = await startDevsim();
  const prog = await startProgram({ idleExit: '2s' });
  const browser = await openBrowser();
  try {
    const page = await openWindow(browser, prog);
    await page.locator('#conn', { hasText: '已连接' }).waitFor();
    await page.locator('#page .empty-title', { hasText: '还没有设备' }).waitFor();
    await shot(page, 'zh-devices-empty');

    // A form with no address and one with a bad address add nothing.
    await page.getByRole('button', { name: '添加设备' }).first().click();
    const dlg = page.locator('dialog[open]');
    await dlg.getByRole('button', { name: '添加', exact: true }).click();
    await dlg.locator('.dialog-error', { hasText: '请填写BMC 地址' }).waitFor();
    await dlg.getByPlaceholder('例如 10.0.0.10').fill('999.1.1.1');
    await dlg.getByPlaceholder('例如 Administrator').fill('admin');
    await dlg.locator('input[type=password]').fill('x');
    await dlg.getByRole('button', { name: '添加', exact: true }).click();
    await dlg.locator('.dialog-error').filter({ hasText: /\S/ }).waitFor();
    const badText = await dlg.locator('.dialog-error').textContent();
    assert.ok(badText.length > 0);
    await dlg.getByRole('button', { name: '取消' }).click();
    assert.equal(await page.locator('#devices tbody tr').count(), 0);

    // The real device.
    await addDevice(page, { customer: '演示医院', ...sim });
    await page.getByText('已选 1 台（当前筛选）').waitFor();
    await shot(page, 'zh-devices');

    await page.getByRole('button', { name: '收集日志' }).click();
    await page.waitForURL(/#\/collect$/);
    await page.locator('#tasks tbody tr').first().waitFor();
    await shot(page, 'zh-tasks-running');
    await page.locator('#tasks tbody tr[data-state="done"]').waitFor({ timeout: 180000 });
    assert.match(await page.locator('#tasks tbody tr').first().textContent(), /Dell iDRAC TSR/);
    await shot(page, 'zh-tasks-done');

    const { path, dialog: done } = await buildPackage(page);
    assert.ok(existsSync(path), `package ${path} exists`);
    await shot(page, 'zh-results-package');
    await done.getByRole('button', { name: '关闭' }).last().click();

    await page.getByRole('link', { name: '设置' }).click();
    await page.getByText('同时收集的台数').waitFor();
    await shot(page, 'zh-settings');

    // English, kept across a reload.
    await page.locator('#tool-language').click();
    await page.getByRole('menuitem', { name: 'English' }).click();
    await page.getByRole('link', { name: 'Settings' }).waitFor();
    await page.reload();
    await page.locator('#conn', { hasText: 'Connected' }).waitFor();
    for (const [name, hash] of [['devices', '#/devices'], ['tasks', '#/collect'], ['results', '#/results'], ['settings', '#/settings']]) {
      await page.goto(`${prog.origin}/${hash}`);
      await page.locator('#page h1').waitFor();
      await page.waitForTimeout(300);
      await shot(page, `en-${name}`);
    }
    assert.equal(await page.locator('#nav .nav-item').first().textContent(), 'Devices');

    await page.context().close();
    assert.equal(await within(prog.exited, 30000, 'program exit'), 0);
  } finally {
    await browser.close();
    await prog.stop();
    await sim.stop();
  }
});
