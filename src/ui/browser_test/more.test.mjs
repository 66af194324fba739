// Failures as the user sees them, the lost connection, and a large library.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { startProgram, startDevsim, openBrowser, openWindow, outDir } from './helpers.mjs';

async function api(page, path, body) {
  return page.evaluate(async ([p, b]) => {
    const res = await fetch(p, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
    return { status: res.status, body: await res.json() };
  }, [path, body]);
}

test('a wrong password shows the failure and its hint; a lost program shows the banner', { timeout: 180000 }, async () => {
  const sim = await startDevsim(['--scenario', 'dell', '--password', 'Other-Pass1']);
  const prog = await startProgram({ idleExit: '30s' });
  const browser = await openBrowser();
  try {
    const page = await openWindow(browser, prog);
    await page.locator('#conn', { hasText: '已连接' }).waitFor();
    const added = await api(page, '/api/devices', { customer: '乙医院', mgmt_ip: sim.address, user: 'admin', password: 'Wrong-Pass1' });
    assert.equal(added.status, 200);
    await page.goto(`${prog.origin}/#/collect`);
    const pick = page.locator('#picker tbody tr').first();
    await pick.waitFor();
    await pick.click();
    await page.getByRole('button', { name: /开始收集/ }).click();
    const failed = page.locator('#tasks tbody tr[data-state="failed"]');
    await failed.waitFor({ timeout: 120000 });
    await failed.getByText('认证失败').first().waitFor();
    await failed.getByText('检查账号和密码。为避免账号被锁定，工具不会自动重试。').waitFor();
    await failed.getByRole('button', { name: '修改设备凭据' }).waitFor();
    await page.screenshot({ path: join(outDir, 'zh-tasks-auth-failed.png') });

    // The program goes away: red tag and the disconnection banner.
    await prog.stop();
    await page.locator('#conn', { hasText: '未连接' }).waitFor({ timeout: 20000 });
    await page.locator('#banner-disconnected').waitFor();
    assert.match(await page.locator('#banner-disconnected').textContent(), /与本机服务的连接已断开/);
    await page.screenshot({ path: join(outDir, 'zh-disconnected.png') });
  } finally {
    await browser.close();
    await prog.stop();
    await sim.stop();
  }
});

test('a library of 10,000 devices stays responsive', { timeout: 300000 }, async () => {
  const prog = await startProgram({ idleExit: '30s' });
  const browser = await openBrowser();
  try {
    const page = await openWindow(browser, prog);
    await page.locator('#conn', { hasText: '已连接' }).waitFor();
    let total = 0;
    for (let i = 0; i < 10; i++) {
      // Addresses are only stored; nothing is contacted.
      const r = await api(page, '/api/devices/batch', {
        addresses: `10.${i}.0.0/22`, patch: { customer: `客户${i}`, user: 'admin', password: 'Pass-1234' },
      });
      assert.equal(r.status, 200, JSON.stringify(r.body));
      total += r.body.added;
    }
    assert.ok(total >= 10000, `library of ${total}`);
    await page.goto(`${prog.origin}/#/results`);
    await page.locator('#page h1').waitFor();
    const t0 = await page.evaluate(() => performance.now());
    await page.evaluate(() => { location.hash = '#/devices'; });
    await page.locator('#page .foot', { hasText: `共 ${total} 台` }).waitFor({ timeout: 60000 });
    await page.locator('#devices tbody tr[data-id]').first().waitFor();
    const t1 = await page.evaluate(() => performance.now());
    // Only rows near the view exist; scrolling to the end shows the last device.
    const built = await page.locator('#devices tbody tr[data-id]').count();
    assert.ok(built > 0 && built < 200, `rows in the page: ${built}`);
    await page.evaluate(() => { const m = document.getElementById('main'); m.scrollTop = m.scrollHeight; });
    await page.locator('#devices tbody tr[data-id]', { hasText: '10.9.3.254' }).waitFor();
    await page.evaluate(() => { document.getElementById('main').scrollTop = 0; });

    // One keystroke in the search box, to the table showing its result.
    const filterMs = await page.evaluate(() => new Promise((resolve) => {
      const box = document.querySelector('#page input[type=search]');
      const start = performance.now();
      box.value = '10.3.1.7';
      box.dispatchEvent(new Event('input'));
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - start)));
    }));
    const shown = await page.locator('#devices tbody tr[data-id]').count();
    assert.ok(shown >= 1 && shown < 20, `filtered rows ${shown}`);
    console.log(`${total} devices: Devices page showed its rows ${Math.round(t1 - t0)} ms after navigation; ` +
      `a filter keystroke updated the table in ${Math.round(filterMs)} ms`);
    await page.screenshot({ path: join(outDir, 'zh-devices-10000.png') });
  } finally {
    await browser.close();
    await prog.stop();
  }
});
