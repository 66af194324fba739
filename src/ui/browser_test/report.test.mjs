// The site health report in the window: the recorded AMI board with the
// simulator's hardware faults collected from the Tasks page, its health on
// the Devices page (column and filter), and "巡检报告" on the Results page:
// the report opens in a new tab, renders in Chromium, prints to PDF, and is
// offered as HTML and Excel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { pathToFileURL } from 'node:url';
import { startProgram, startDevsim, openBrowser, openWindow, outDir, addDevice, exe, newPage } from './helpers.mjs';

test('health report: collect a faulty board, see its health, open and print the report', { timeout: 240000 }, async () => {
  const sim = await startDevsim(['--scenario', 'gigabyte', '--fault', 'health', '--fault', 'no-diagnostic']);
  const prog = await startProgram({ idleExit: '2s' });
  const browser = await openBrowser();
  try {
    const page = await openWindow(browser, prog);
    await addDevice(page, { customer: '演示医院', ...sim });
    await page.getByRole('link', { name: '任务' }).click();
    await page.locator('tr', { hasText: sim.address }).click();
    await page.getByRole('button', { name: /开始收集/ }).click();
    await page.locator('#tasks tbody tr[data-state="done"]').waitFor({ timeout: 150000 });

    // The Devices page: the health of the newest result, its counts as a
    // tooltip, and the filter.
    await page.evaluate(() => { location.hash = '#/devices'; });
    const cell = page.locator('#devices tbody tr').first().locator('.tag', { hasText: '故障' });
    await cell.waitFor({ timeout: 30000 });
    assert.match(await cell.getAttribute('title'), /^故障 3，警告 1，提示 0$/);
    const filter = page.getByLabel('按健康状态筛选');
    await filter.selectOption('正常');
    await page.locator('#devices tbody tr').first().waitFor({ state: 'detached' });
    await filter.selectOption('故障');
    await page.locator('#devices tbody tr').first().waitFor();
    await page.screenshot({ path: join(outDir, 'zh-devices-health.png') });

    // The Results page: the report of the selected result in a new tab.
    await page.getByRole('link', { name: '结果' }).click();
    const row = page.locator('table tbody tr').first();
    await row.waitFor();
    await row.click();
    const [tab] = await Promise.all([
      page.context().waitForEvent('page'),
      page.getByRole('button', { name: '巡检报告' }).click(),
    ]);
    const dlg = page.locator('dialog[open]');
    await dlg.getByText('巡检报告已生成').waitFor({ timeout: 60000 });
    assert.match(await dlg.textContent(), /故障 1/);
    await tab.waitForURL(/\/api\/results\/report\/[0-9a-f]+\.html$/);
    const errors = [];
    tab.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    await tab.locator('h1', { hasText: '巡检报告' }).waitFor();
    // Its own styles apply (the page's policy allows inline styles only).
    const color = await tab.locator('.tag.fault').first().evaluate((e) => getComputedStyle(e).backgroundColor);
    assert.equal(color, 'rgb(198, 40, 40)');
    const text = await tab.locator('body').textContent();
    for (const want of ['演示医院', 'Uncorrectable ECC error on CPU0_DIMM_A1', '硬盘 Bay 2', '电源 PSU 2', 'Login failed']) {
      assert.ok(text.includes(want), `the report names ${want}`);
    }
    assert.ok(!text.includes('Bay 3'), 'the empty bay is no finding');
    // Nothing on the page comes from elsewhere.
    const outside = await tab.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
    assert.deepEqual(outside, []);
    await tab.screenshot({ path: join(outDir, 'zh-health-report.png'), fullPage: true });
    // Printed on A4: the summary and the findings, then the device's own page.
    const pdf = await tab.pdf({ format: 'A4', printBackground: true });
    assert.equal(pdf.subarray(0, 5).toString(), '%PDF-');
    const pages = (pdf.toString('latin1').match(/\/Type\s*\/Page[^s]/g) || []).length;
    assert.ok(pages >= 2, `${pages} pages`);
    assert.deepEqual(errors, []);

    // Offered as files, the Excel one a workbook.
    const xlsxLink = dlg.getByRole('link', { name: '保存为 Excel' });
    const href = await xlsxLink.getAttribute('href');
    const book = await page.evaluate(async (u) => {
      const r = await fetch(u);
      const b = new Uint8Array(await r.arrayBuffer());
      return { status: r.status, type: r.headers.get('content-type'), head: String.fromCharCode(b[0], b[1]) };
    }, href);
    assert.equal(book.status, 200);
    assert.equal(book.head, 'PK');
    assert.match(book.type, /spreadsheetml/);
  } finally {
    await browser.close();
    await prog.stop();
    await sim.stop();
  }
});

// A long report printed on A4 keeps every row on one page: a switch whose
// log holds many severe messages of different lengths gives a findings
// table over several pages; the PDF's text, read back by poppler's
// pdftotext page by page, holds each row's first and last word on one page.
test('health report: printed on A4, no row is cut across pages', { timeout: 120000 }, async () => {
  const root = mkdtempSync(join(tmpdir(), 'kestrov-report-pdf-'));
  const browser = await openBrowser();
  try {
    const dir = join(root, '演示医院', '20261218', 'Cisco_C9300_core-01');
    mkdirSync(dir, { recursive: true });
    let log = '';
    const rows = 90;
    for (let i = 0; i < rows; i++) {
      const words = Array.from({ length: 4 + (i * 7) % 30 }, (_, k) => `word${k}`).join(' ');
      log += `0000${i}: Dec 1${i % 8} 0${i % 10}:10:01.112: %PLATFORM_ENV-1-EVENT${i}: BEGINx${i} ${words} ENDx${i}\n`;
    }
    writeFileSync(join(dir, 'show-logging.txt'), log);
    writeFileSync(join(dir, 'manifest.json'), JSON.stringify({
      schema: 'kestrov.manifest/1', collected_at: '2026-12-18T10:00:00+08:00', customer: '演示医院',
      device: { type: 'network', vendor: 'Cisco', model: 'C9300-48P', hostname: 'core-01', mgmt_ip: '10.0.0.2' },
      log: { type: 'cisco.ios.showtech', method: 'ssh' },
      files: [{ name: 'show-logging.txt', role: 'main' }],
    }));
    const html = join(root, 'report.html');
    execFileSync(exe, ['report', '--out', root, '--format', 'html', '--to', html], { stdio: 'pipe' });

    const page = await newPage(browser);
    await page.goto(pathToFileURL(html).href);
    await page.locator('h1', { hasText: '巡检报告' }).waitFor();
    const pdfPath = join(root, 'report.pdf');
    writeFileSync(pdfPath, await page.pdf({ format: 'A4', printBackground: true }));
    execFileSync('pdftotext', ['-layout', pdfPath, join(root, 'report.txt')]);
    const pages = readFileSync(join(root, 'report.txt'), 'utf8').split('\f');
    assert.ok(pages.length >= 4, `${pages.length} pages`);
    // Each row is printed twice: in the findings and in the device's section.
    for (let i = 0; i < rows; i++) {
      const begin = new RegExp(`BEGINx${i}\\b`, 'g');
      const end = new RegExp(`ENDx${i}\\b`, 'g');
      let seen = 0;
      pages.forEach((text, n) => {
        const b = (text.match(begin) || []).length;
        const e = (text.match(end) || []).length;
        assert.equal(b, e, `row ${i} is cut on page ${n + 1}`);
        seen += b;
      });
      assert.equal(seen, 2, `row ${i} is printed twice`);
    }
  } finally {
    await browser.close();
    rmSync(root, { recursive: true, force: true });
  }
});
