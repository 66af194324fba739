// Masking in the window: a result with the customer's addresses, names and
// accounts; "导出脱敏副本" on the Results page writes a masked copy into the
// output folder, "脱敏后打包" packs masked copies that verify, and the
// Settings page keeps the default kinds.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { startProgram, openBrowser, openWindow, exe } from './helpers.mjs';

const originals = ['10.31.4.27', 'sw-hz-core1', 'wangfang', '杭州某某医院', '3c:52:82:1a:2b:3c'];

function files(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...files(p)); else out.push(p);
  }
  return out;
}

test('masking: a masked copy from the Results page, a masked package, the default kinds', { timeout: 120000 }, async () => {
  const prog = await startProgram({ idleExit: '2s' });
  const browser = await openBrowser();
  try {
    const page = await openWindow(browser, prog);
    const { settings } = await page.evaluate(async () => (await fetch('/api/settings')).json());
    const out = settings.output_dir;
    const dir = join(out, '杭州某某医院', '20261218', 'Cisco_C9300_FOC2233X0AB_showtech_20261218-1000');
    mkdirSync(dir, { recursive: true });
    const text = 'hostname sw-hz-core1\nusername wangfang privilege 15\n interface Vlan1\n ip address 10.31.4.27 255.255.255.0\n' +
      ' mac 3c:52:82:1a:2b:3c\nsnmp-server location 杭州某某医院\n';
    writeFileSync(join(dir, 'show-tech-support.txt'), text);
    const sha = createHash('sha256').update(text).digest('hex');
    writeFileSync(join(dir, 'manifest.json'), JSON.stringify({
      schema: 'kestrov.manifest/1', collected_at: '2026-12-18T10:00:00+08:00', customer: '杭州某某医院',
      batch_id: '3f1c2b4a-1d2e-4f60-9a7b-0c1d2e3f4a5b',
      tool: { name: 'Kestrovan Center', version: '0.1.0-beta.1' },
      device: { type: 'network', vendor: 'Cisco', model: 'C9300', serial: 'FOC2233X0AB', hostname: 'sw-hz-core1',
        mgmt_ip: '10.31.4.27', controller: { type: 'IOS-XE', firmware: '17.9.4a' } },
      log: { type: 'cisco.ios.showtech', method: 'ssh' },
      files: [{ name: 'show-tech-support.txt', size: Buffer.byteLength(text), sha256: sha, role: 'main' }],
      redaction: { applied: true, rules: ['password'] },
    }));

    // A masked copy from the Results page.
    await page.getByRole('link', { name: '结果' }).click();
    const row = page.locator('table tbody tr').first();
    await row.waitFor();
    await row.click();
    await page.getByRole('button', { name: '导出脱敏副本' }).click();
    const dlg = page.locator('dialog[open]');
    await dlg.getByText('脱敏副本已导出').waitFor({ timeout: 30000 });
    assert.match(await dlg.textContent(), /IP 地址 1/);
    const copies = files(join(out, '脱敏副本'));
    assert.ok(copies.some((f) => f.endsWith('脱敏说明.txt')), copies.join('\n'));
    for (const f of copies) {
      const body = readFileSync(f, 'utf8');
      for (const v of originals) assert.ok(!body.includes(v) && !f.includes(v), `${v} in ${f}`);
    }
    assert.equal(readFileSync(join(dir, 'show-tech-support.txt'), 'utf8'), text, 'the original is untouched');
    await dlg.getByRole('button', { name: '关闭', exact: true }).last().click();

    // A package of masked copies that verifies (the result is still chosen).
    await row.locator('input[type=checkbox]').check();
    await page.getByLabel('脱敏后打包').check();
    await page.getByRole('button', { name: '生成离线上传包' }).click();
    await dlg.getByText('离线上传包已生成').waitFor({ timeout: 30000 }).catch(async (e) => {
      const r = await page.evaluate(async (d) => (await fetch('/api/results/package', { method: 'POST',
        headers: { 'content-type': 'application/json', 'x-kestrov-token': localStorage.getItem('token') || '' },
        body: JSON.stringify({ dirs: [d], mask: true }) })).text(), '杭州某某医院/20261218/Cisco_C9300_FOC2233X0AB_showtech_20261218-1000');
      throw new Error(`${e.message}\nAPI: ${r}\n${prog.stderr()}`);
    });
    assert.match(await dlg.textContent(), /已脱敏（原始结果未改动）/);
    const pkg = (await dlg.locator('code.path').textContent()).trim();
    assert.match(pkg, /Kestrovan-customer-01-/);
    execFileSync(exe, ['verify', pkg], { stdio: 'pipe' });
    const zip = readFileSync(pkg).toString('latin1');
    for (const v of originals.filter((x) => /^[\x20-\x7e]+$/.test(x))) assert.ok(!zip.includes(v), `${v} in the package`);
    await dlg.getByRole('button', { name: '关闭', exact: true }).last().click();

    // The default kinds: serial numbers off at first; turning them on is kept.
    await page.getByRole('link', { name: '设置' }).click();
    const serial = page.getByLabel('序列号和资产标签');
    await serial.waitFor();
    assert.equal(await serial.isChecked(), false);
    assert.equal(await page.getByLabel('IP 地址').isChecked(), true);
    await serial.check();
    await page.waitForFunction(async () => {
      const s = (await (await fetch('/api/settings')).json()).settings;
      return s.mask_kinds === 'ip,mac,host,user,customer,serial,words';
    }, null, { timeout: 10000 });
  } finally {
    await browser.close();
    await prog.stop();
  }
});
