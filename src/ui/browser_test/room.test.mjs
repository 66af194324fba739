// A room's worth of collections on the Tasks page: the simulated room's table
// imported, every device picked with the header box and collected, and the
// task list, which draws only the rows near the view, still shows every task
// once as the page is scrolled from top to bottom.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, startRoom, openBrowser, openWindow, outDir } from './helpers.mjs';

const DEVICES = 40;

test('tasks page: a room collected, every task reachable by scrolling', { timeout: 300000 }, async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kestrov-room-'));
  const room = await startRoom(dir, ['--devices', String(DEVICES), '--time-scale', '0.05', '--fault-share', '0']);
  const prog = await startProgram({ idleExit: '2s' });
  const browser = await openBrowser();
  try {
    const page = await openWindow(browser, prog);
    const added = await page.evaluate(async (text) => {
      const { api } = await import('/assets/lib.js');
      const preview = await api.post('/api/devices/import', { text });
      return (await api.post('/api/devices/import/commit', { token: preview.token, default_customer: '', credential_id: '' })).ids.length;
    }, readFileSync(join(dir, 'room.csv'), 'utf8').replace(/^\ufeff/, ''));
    assert.equal(added, DEVICES);

    await page.getByRole('link', { name: '任务', exact: true }).click();
    await page.locator('#picker').getByRole('checkbox', { name: '全选' }).check();
    await page.getByRole('button', { name: `开始收集（${DEVICES}）` }).click();
    await page.locator('.counter', { hasText: '已完成' }).getByText(String(DEVICES), { exact: true }).waitFor({ timeout: 240000 });
    await page.screenshot({ path: join(outDir, 'zh-room-tasks.png') });

    const tasks = (await page.evaluate(async () => (await (await fetch('/api/tasks')).json()).tasks));
    assert.equal(tasks.length, DEVICES);
    assert.ok(tasks.every((x) => x.state === 'done'), JSON.stringify(tasks.filter((x) => x.state !== 'done').map((x) => [x.mgmt_ip, x.error])));
    // Only rows near the view are in the page, with a spacer for the rest.
    const drawn = await page.locator('#tasks tbody tr[data-task]').count();
    assert.ok(drawn < DEVICES, `${drawn} rows drawn`);
    assert.equal(await page.locator('#tasks tbody tr.spacer').count(), 1);

    // Scrolling through shows each task once, newest first, and nothing else.
    const seen = [];
    for (let step = 0; step < 200; step++) {
      const { ids, end } = await page.evaluate(async () => {
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        const main = document.getElementById('main');
        const view = main.getBoundingClientRect();
        const ids = [...document.querySelectorAll('#tasks tbody tr[data-task]')].filter((tr) => {
          const r = tr.getBoundingClientRect();
          return r.bottom > view.top && r.top < view.bottom;
        }).map((tr) => tr.dataset.task);
        const end = main.scrollTop + main.clientHeight >= main.scrollHeight - 2
          || document.getElementById('tasks').getBoundingClientRect().bottom <= view.bottom;
        main.scrollTop += main.clientHeight / 2;
        return { ids, end };
      });
      for (const id of ids) if (!seen.includes(id)) seen.push(id);
      if (end) break;
    }
    assert.deepEqual(seen, tasks.map((x) => x.id));

    // The list's own controls still act on the current figures.
    await page.getByRole('combobox', { name: '任务筛选' }).selectOption('failed');
    await page.waitForFunction(() => document.querySelectorAll('#tasks tbody tr').length === 0, null, { timeout: 5000 });
    await page.getByRole('combobox', { name: '任务筛选' }).selectOption('all');
    assert.ok(await page.getByRole('button', { name: '全部取消' }).isDisabled());
    await page.getByRole('button', { name: '清除已结束' }).click();
    await page.getByText('还没有收集任务').waitFor();
    assert.ok(await page.getByRole('button', { name: '清除已结束' }).isDisabled());
  } finally {
    await browser.close();
    await prog.stop();
    await room.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
