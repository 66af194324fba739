// Faults once seen in a real browser: the selection after several adds,
// the progress bar's fill, and "null" or "undefined" shown as text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, startDevsim, openBrowser, openWindow, within, addDevice } from './helpers.mjs';

const noStrayWords = async (page, where) => {
  const text = await page.locator('body').innerText();
  assert.doesNotMatch(text, /\b(null|undefined|NaN)\b/, `${where}: ${text}`);
};

test('selection after each add, the painted progress fill, no stray words', { timeout: 300000 }, async () => {
  const sim = await startDevsim();
  const prog = await startProgram({ idleExit: '2s' });
  const browser = await openBrowser();
  try {
    const page = await openWindow(browser, prog);
    // A missing address is said under the address field, which gets the focus.
    await page.getByRole('button', { name: '添加设备' }).first().click();
    const dlg = page.locator('dialog[open]');
    await dlg.getByRole('button', { name: '添加', exact: true }).click();
    const fieldError = dlg.locator('.field-error', { hasText: '请填写BMC 地址' });
    await fieldError.waitFor();
    assert.equal(await fieldError.evaluate((e) => e.previousElementSibling.getAttribute('placeholder')), '例如 10.0.0.10');
    assert.equal(await dlg.getByPlaceholder('例如 10.0.0.10').evaluate((e) => e === document.activeElement), true);
    await dlg.getByRole('button', { name: '取消' }).click();

    // Each add selects exactly the device just added.
    const devices = [
      { customer: '甲医院', ...sim },
      { customer: '乙医院', address: '127.0.0.1:9', user: 'admin', password: 'x' },
      { customer: '丙医院', address: '127.0.0.2:9', user: 'admin', password: 'x' },
    ];
    for (const [i, d] of devices.entries()) {
      await addDevice(page, d);
      await page.locator('#devices tbody tr').nth(i).waitFor();
      await page.getByText('已选 1 台（当前筛选）').waitFor();
      const selected = page.locator('#devices tbody tr.selected');
      assert.equal(await selected.count(), 1, `after add ${i + 1}`);
      assert.match(await selected.textContent(), new RegExp(d.address.replaceAll('.', '\\.')));
    }
    await noStrayWords(page, 'devices');
    // Toasts stand above the status bar, not over it.
    const toast = page.locator('.toast').first();
    await toast.waitFor();
    const [toastBox, barBox] = [await toast.boundingBox(), await page.locator('.statusbar').boundingBox()];
    assert.ok(toastBox.y + toastBox.height <= barBox.y, `toast ${JSON.stringify(toastBox)} status bar ${JSON.stringify(barBox)}`);

    // Collect the simulated one: the done bar's fill lies inside its track.
    // Only the simulated one: the last added off, the first on.
    await page.locator('#devices tbody tr.selected input[type=checkbox]').click();
    await page.locator('#devices tbody tr.selected').waitFor({ state: 'detached' });
    await page.locator('#devices tbody tr', { hasText: sim.address }).locator('input[type=checkbox]').click();
    await page.getByText('已选 1 台（当前筛选）').waitFor();
    assert.match(await page.locator('#devices tbody tr.selected').textContent(), new RegExp(sim.address.replaceAll('.', '\\.')));
    await page.getByRole('button', { name: '收集日志' }).click();
    await page.waitForURL(/#\/collect$/);
    const done = page.locator('#tasks tbody tr[data-state="done"]');
    await done.waitFor({ timeout: 180000 });
    const geometry = await done.locator('.progress').evaluate((track) => {
      const bar = track.querySelector('.bar');
      const t = track.getBoundingClientRect();
      const b = bar.getBoundingClientRect();
      return { t: [t.top, t.bottom, t.left, t.right], b: [b.top, b.bottom, b.left, b.right],
        color: getComputedStyle(bar).backgroundColor, track: getComputedStyle(track).backgroundColor };
    });
    const [tTop, tBottom, tLeft, tRight] = geometry.t;
    const [bTop, bBottom, bLeft, bRight] = geometry.b;
    assert.ok(bTop >= tTop && bBottom <= tBottom && bBottom > bTop, `fill rows inside the track: ${JSON.stringify(geometry)}`);
    assert.ok(bRight - bLeft > (tRight - tLeft) * 0.9, `a done bar is full: ${JSON.stringify(geometry)}`);
    assert.notEqual(geometry.color, geometry.track);
    // "今天 HH:MM" stays on one line.
    const lines = await done.locator('td.nowrap').evaluate((td) => {
      const r = document.createRange();
      r.selectNodeContents(td);
      return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
    });
    assert.equal(lines, 1);
    await noStrayWords(page, 'tasks');

    // A number out of range in Settings says why, and nothing else.
    await page.getByRole('link', { name: '设置' }).click();
    const box = page.getByRole('spinbutton', { name: '同时收集的台数' });
    await box.fill('99');
    await box.press('Tab');
    await page.getByText('同时收集的台数要在 1 到 32 之间').waitFor();
    await noStrayWords(page, 'settings');
    await page.getByRole('link', { name: '结果' }).click();
    await page.locator('#page h1').waitFor();
    await noStrayWords(page, 'results');

    await page.context().close();
    assert.equal(await within(prog.exited, 30000, 'program exit'), 0);
  } finally {
    await browser.close();
    await prog.stop();
    await sim.stop();
  }
});
