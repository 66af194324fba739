// The interface extras in a real browser: import with its preview, exports
// read back by openpyxl, credential templates, checks and identification,
// the update check and feedback against local services.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import https from 'node:https';
import http from 'node:http';
import net from 'node:net';
import { startProgram, startDevsim, openBrowser, openWindow, outDir } from './helpers.mjs';

async function api(page, path, body) {
  return page.evaluate(async ([p, b]) => {
    const res = await fetch(p, b === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
    return { status: res.status, body: await res.json() };
  }, [path, body]);
}

// openpyxl reads a workbook the way a spreadsheet user would see it.
function readWorkbook(path) {
  const script = 'import json,sys,openpyxl\n' +
    'wb=openpyxl.load_workbook(sys.argv[1])\nws=wb.worksheets[0]\n' +
    'print(json.dumps({"title":ws.title,"rows":[[("" if c is None else str(c)) for c in r] for r in ws.iter_rows(values_only=True)],' +
    '"freeze":ws.freeze_panes,"bold":bool(ws["A1"].font.b)}))\n';
  return JSON.parse(execFileSync(PY, ['-c', script, path]).toString());
}

// Debian's Python, which has python3-openpyxl.
const PY = '/usr/bin/python3';

function gbk(text) {
  return execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GBK'], { input: text });
}

test('import a workbook and a GBK table, export and read back, credential templates', { timeout: 240000 }, async () => {
  const prog = await startProgram({ idleExit: '30s' });
  const browser = await openBrowser();
  const work = mkdtempSync(join(tmpdir(), 'kestrov-extras-'));
  try {
    // A workbook made by openpyxl: a serial with leading zeros as text.
    const book = join(work, '设备清单.xlsx');
    execFileSync(PY, ['-c', 'import sys,openpyxl\nwb=openpyxl.Workbook()\nws=wb.active\n' +
      'ws.append(["客户名称","管理口IP","品牌","序列号","管理口账号","密码"])\n' +
      'ws.append(["甲医院","10.20.0.1","Dell","00123","root","Xlsx-Pass-1"])\n' +
      'ws.append(["甲医院","10.20.0.2","HPE","","",""])\n' +
      'ws.append(["甲医院","10.20.0.1","Dell","","",""])\n' +
      'ws.append(["乙公司","10.20.0.999","","","",""])\n' +
      'wb.save(sys.argv[1])\n', book]);

    const page = await openWindow(browser, prog);
    await page.goto(`${prog.origin}/#/devices`);
    await page.getByRole('button', { name: '导入' }).first().click();
    const chooser = page.waitForEvent('filechooser');
    await page.locator('.dropzone').click();
    await (await chooser).setFiles(book);
    const preview = page.locator('dialog', { hasText: '确认导入' });
    await preview.waitFor();
    await preview.getByText('设备清单.xlsx（设备表）').waitFor();
    const rows = preview.locator('#import-preview tbody tr');
    assert.equal(await rows.count(), 4);
    assert.equal(await preview.locator('#import-preview tr.ok').count(), 2);
    assert.equal(await preview.locator('#import-preview tr.dup').count(), 1);
    assert.equal(await preview.locator('#import-preview tr.bad').count(), 1);
    await preview.getByText('root · 有密码').waitFor();
    await page.screenshot({ path: join(outDir, 'zh-import-preview.png') });
    // Nothing is in the library before the commit.
    assert.equal((await api(page, '/api/devices')).body.devices.length, 0);
    await preview.getByRole('button', { name: '导入 2 台' }).click();
    await page.locator('.toast', { hasText: '已导入 2 台设备' }).waitFor();
    await page.locator('#devices tbody tr[data-id]', { hasText: '10.20.0.2' }).waitFor();
    assert.equal(await page.locator('#devices tbody tr.selected').count(), 2, 'the new devices are selected');
    const lib = (await api(page, '/api/devices')).body.devices;
    assert.equal(lib.find((d) => d.mgmt_ip === '10.20.0.1').serial, '00123');

    // A CSV from a Chinese Excel, in GBK, pasted nowhere: uploaded as a file.
    const csv = join(work, 'gbk.csv');
    writeFileSync(csv, gbk('客户,管理口 IP,备注\r\n丙工厂,10.30.0.1,机房二楼\r\n'));
    await page.getByRole('button', { name: '导入' }).first().click();
    const chooser2 = page.waitForEvent('filechooser');
    await page.locator('.dropzone').click();
    await (await chooser2).setFiles(csv);
    await page.locator('dialog', { hasText: '确认导入' }).getByRole('button', { name: '导入 1 台' }).click();
    await page.locator('#devices tbody tr[data-id]', { hasText: '10.30.0.1' }).waitFor();
    assert.equal((await api(page, '/api/devices')).body.devices.find((d) => d.mgmt_ip === '10.30.0.1').notes, '机房二楼');

    // Pasted addresses, and an empty paste.
    await page.getByRole('button', { name: '导入' }).first().click();
    const dlg = page.locator('dialog', { hasText: '导入设备' });
    await dlg.getByRole('button', { name: '识别粘贴的内容' }).click();
    await dlg.getByText('请先粘贴内容，或选择文件').waitFor();
    await dlg.locator('textarea').fill('10.40.0.1\n10.40.0.2\n');
    await dlg.getByRole('button', { name: '识别粘贴的内容' }).click();
    const p3 = page.locator('dialog', { hasText: '确认导入' });
    await p3.getByText('粘贴的内容（地址列表）').waitFor();
    await p3.getByRole('button', { name: '取消' }).click();

    // Export everything as a workbook and the template as CSV.
    const dl = page.waitForEvent('download');
    await page.getByRole('button', { name: '更多操作' }).click();
    await page.getByText('导出全部设备（Excel）').click();
    const exported = await dl;
    assert.match(exported.suggestedFilename(), /^设备列表-\d{8}-\d{4}\.xlsx$/);
    const xlsxPath = join(work, 'export.xlsx');
    await exported.saveAs(xlsxPath);
    const read = readWorkbook(xlsxPath);
    assert.equal(read.title, '设备列表');
    assert.equal(read.freeze, 'A2');
    assert.equal(read.bold, true);
    assert.equal(read.rows.length, 4);
    assert.ok(!read.rows[0].some((h) => h.includes('密码')), 'no password column');
    assert.ok(read.rows.some((r) => r.includes('00123')), 'the serial keeps its leading zeros');
    assert.ok(!readFileSync(xlsxPath).includes('Xlsx-Pass-1'));

    const dl2 = page.waitForEvent('download');
    await page.getByRole('button', { name: '更多操作' }).click();
    await page.getByText('下载导入模板（CSV）').click();
    const tmpl = await dl2;
    assert.match(tmpl.suggestedFilename(), /^设备导入模板-\d{8}-\d{4}\.csv$/);
    const tmplPath = join(work, 'template.csv');
    await tmpl.saveAs(tmplPath);
    assert.match(readFileSync(tmplPath, 'utf8'), /密码/);

    // Credential templates: create, use, edit, delete.
    await page.getByRole('button', { name: '更多操作' }).click();
    await page.getByText('凭据模板…').click();
    const creds = page.locator('dialog', { hasText: '凭据模板' }).first();
    await creds.getByText('还没有凭据模板').waitFor();
    await creds.getByRole('button', { name: '新建模板' }).click();
    const edit = page.locator('dialog', { hasText: '新建凭据模板' });
    await edit.getByLabel('名称').fill('华为默认账号');
    await edit.getByLabel('账号').fill('Administrator');
    await edit.getByLabel('密码').fill('Tmpl-Pass-7');
    await edit.getByRole('button', { name: '保存' }).click();
    await page.locator('.toast', { hasText: '已新建模板' }).waitFor();
    await creds.locator('#credentials tbody tr', { hasText: '华为默认账号' }).waitFor();
    const credId = (await api(page, '/api/devices')).body.credentials[0].id;
    const target = lib.find((d) => d.mgmt_ip === '10.20.0.2');
    assert.equal((await api(page, '/api/devices/update', { ids: [target.id], patch: { credential_id: credId } })).status, 200);
    await creds.locator('#credentials tbody tr', { hasText: '1 台' }).waitFor();
    await creds.getByRole('button', { name: '编辑' }).click();
    const edit2 = page.locator('dialog', { hasText: '编辑模板“华为默认账号”' });
    await edit2.getByText('有 1 台设备在用这个模板').waitFor();
    await edit2.getByLabel('备注').fill('机房通用');
    await edit2.getByRole('button', { name: '保存' }).click();
    await page.locator('.toast', { hasText: '已保存模板' }).waitFor();
    await creds.locator('#credentials tbody tr', { hasText: '机房通用' }).waitFor();
    await page.screenshot({ path: join(outDir, 'zh-credentials.png') });
    await creds.getByRole('button', { name: '删除' }).click();
    const ask = page.locator('dialog', { hasText: '删除模板“华为默认账号”？' });
    await ask.getByText('有 1 台设备在用这个模板').waitFor();
    await ask.getByRole('button', { name: '删除' }).click();
    await page.locator('.toast', { hasText: '已删除模板，1 台设备需要重新设置账号' }).waitFor();
    await creds.getByText('还没有凭据模板').waitFor();
  } finally {
    await browser.close();
    await prog.stop();
    rmSync(work, { recursive: true, force: true });
  }
});

test('checks and identification show their states live', { timeout: 180000 }, async () => {
  const sim = await startDevsim(['--scenario', 'dell']);
  const prog = await startProgram({ idleExit: '30s' });
  const browser = await openBrowser();
  const closed = await new Promise((resolve) => {
    const s = net.createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
  try {
    const page = await openWindow(browser, prog);
    for (const body of [
      { customer: '甲医院', mgmt_ip: sim.address, user: sim.user, password: sim.password },
      { customer: '甲医院', mgmt_ip: `127.0.0.1:${closed}`, user: 'root', password: 'x' },
      { customer: '甲医院', host_ip: '10.9.9.9' }]) {
      assert.equal((await api(page, '/api/devices', body)).status, 200);
    }
    await page.goto(`${prog.origin}/#/devices`);
    await page.locator('#devices tbody tr[data-id]').nth(2).waitFor();
    await page.getByLabel('全选').check();
    await page.getByRole('button', { name: '检查连通' }).click();
    await page.locator('.toast', { hasText: '正在检查 3 台设备的连通状态' }).waitFor();
    const row = (text) => page.locator('#devices tbody tr[data-id]', { hasText: text });
    await page.waitForFunction(async () => {
      const res = await fetch('/api/devices');
      const { devices } = await res.json();
      return devices.every((d) => d.status.reach !== 'checking' && (d.status.reach || d.status.reach_message));
    }, null, { timeout: 60000 });
    const states = Object.fromEntries((await api(page, '/api/devices')).body.devices.map((d) => [d.mgmt_ip || d.host_ip, d.status]));
    assert.equal(states[sim.address].reach, 'service');
    assert.equal(states[`127.0.0.1:${closed}`].reach, 'unreachable');
    assert.equal(states['10.9.9.9'].reach_message, '没有填写管理口 IP');
    await page.screenshot({ path: join(outDir, 'zh-devices-checked.png') });

    await page.getByRole('button', { name: '识别型号' }).click();
    await page.locator('.toast', { hasText: /正在登录识别 \d 台设备/ }).waitFor();
    await row(sim.address).getByText('PowerEdge R750').waitFor({ timeout: 60000 });
    const after = (await api(page, '/api/devices')).body.devices.find((d) => d.mgmt_ip === sim.address);
    assert.equal(after.status.login, 'ok');
    assert.equal(after.serial, 'ABC1234');
  } finally {
    await browser.close();
    await prog.stop();
    await sim.stop();
  }
});

// The vendor's sites, served on loopback behind a proxy that the program
// finds in its environment; the certificate is trusted through
// SSL_CERT_FILE only.
async function vendorSites(hosts, work) {
  const key = join(work, 'key.pem');
  const cert = join(work, 'cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=vendor-test', '-addext', `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(',')}`,
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  const state = { latest: { version: 'v9.1.0', url: '', notes: '修复了若干问题', released_at: '2026-12-01' }, feedback: [], up: true };
  const site = https.createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.url === '/center/latest.json') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(state.latest));
      } else if (req.url === '/api/feedback' && req.method === 'POST') {
        state.feedback.push(JSON.parse(body));
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ ok: true, id: `FB-${state.feedback.length}` }));
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  const targets = [];
  const proxy = http.createServer((req, res) => { res.writeHead(405); res.end(); });
  proxy.on('connect', (req, sock) => {
    targets.push(req.url);
    if (!state.up) {
      sock.end('HTTP/1.1 502 Bad Gateway\r\n\r\n');
      return;
    }
    // Every vendor host leads to the local site; nothing is looked up.
    const up = net.connect(site.address().port, '127.0.0.1', () => {
      sock.write('HTTP/1.1 200 Connection established\r\n\r\n');
      up.pipe(sock);
      sock.pipe(up);
    });
    up.on('error', () => sock.destroy());
    sock.on('error', () => up.destroy());
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  return {
    cert, state, targets,
    proxyURL: `http://127.0.0.1:${proxy.address().port}`,
    close: () => { site.close(); proxy.close(); site.closeAllConnections?.(); proxy.closeAllConnections?.(); },
  };
}

test('update check and feedback through a proxy, with the e-mail fallback', { timeout: 180000 }, async () => {
  const work = mkdtempSync(join(tmpdir(), 'kestrov-vendor-'));
  // The site names come from the program's own build settings.
  const probe = await startProgram({ idleExit: '30s' });
  const browser = await openBrowser();
  let prog = null;
  let sites = null;
  try {
    const first = await openWindow(browser, probe);
    const links = (await api(first, '/api/state')).body.links;
    await first.close();
    await probe.stop();
    sites = await vendorSites([links.site_zh, links.site_en], work);
    prog = await startProgram({ idleExit: '30s', env: { HTTPS_PROXY: sites.proxyURL, SSL_CERT_FILE: sites.cert } });
    const page = await openWindow(browser, prog);

    await page.locator('#tool-update').click();
    const upd = page.locator('dialog', { hasText: '检查更新' });
    await upd.getByText('发现新版本 v9.1.0').waitFor({ timeout: 30000 });
    await upd.getByText('，2026-12-01 发布').waitFor();
    await upd.getByText('修复了若干问题').waitFor();
    await upd.getByRole('button', { name: '以后再说' }).waitFor();
    await page.screenshot({ path: join(outDir, 'zh-update-newer.png') });
    assert.ok(sites.targets.some((t) => t.startsWith(`${links.site_zh}:443`)), `proxy saw ${sites.targets}`);
    await upd.getByRole('button', { name: '以后再说' }).click();

    const version = (await api(page, '/api/state')).body.info.version;
    sites.state.latest = { version, url: '' };
    await page.locator('#tool-update').click();
    const same = page.locator('dialog', { hasText: '检查更新' });
    await same.getByText(`已是最新版本（v${version}）。`).waitFor({ timeout: 30000 });
    await same.locator('.dialog-actions').getByRole('button', { name: '关闭' }).click();

    // Feedback accepted.
    await page.locator('#tool-feedback').click();
    const fb = page.locator('dialog', { hasText: '问题反馈' });
    await fb.getByRole('button', { name: '提交' }).click();
    await fb.getByText('请填写内容。').waitFor();
    await fb.getByLabel('内容').fill('导入后希望能按机柜排序');
    await fb.getByRole('radio', { name: '建议' }).click();
    await fb.getByRole('button', { name: '提交' }).click();
    await fb.getByText('已提交，谢谢！反馈编号：FB-1').waitFor({ timeout: 30000 });
    assert.equal(sites.state.feedback.length, 1);
    assert.equal(sites.state.feedback[0].kind, 'suggestion');
    assert.equal(sites.state.feedback[0].message, '导入后希望能按机柜排序');
    await fb.locator('.dialog-actions').getByRole('button', { name: '关闭' }).click();

    // The service cannot be reached: the problem and the e-mail fallback.
    sites.state.up = false;
    await page.locator('#tool-feedback').click();
    const fb2 = page.locator('dialog', { hasText: '问题反馈' });
    await fb2.getByLabel('内容').fill('收集华为设备时提示超时');
    await fb2.getByRole('button', { name: '提交' }).click();
    await fb2.getByText(/没有提交成功：/).waitFor({ timeout: 30000 });
    await fb2.getByRole('button', { name: '用邮件发送' }).waitFor();
    await fb2.getByRole('button', { name: '重新提交' }).waitFor();
    assert.equal(await fb2.getByLabel('反馈邮箱').inputValue(), links.feedback_email);
    await page.screenshot({ path: join(outDir, 'zh-feedback-fallback.png') });
    assert.equal(sites.state.feedback.length, 1);
  } finally {
    await browser.close();
    if (prog) await prog.stop();
    await probe.stop();
    sites?.close();
    rmSync(work, { recursive: true, force: true });
  }
});
