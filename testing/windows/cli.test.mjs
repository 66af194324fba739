// The Windows program's console commands under Wine, against the Linux
// device simulator on 127.0.0.1, with the results checked from Linux.
//   KESTROV_EXE        testing/windows/wine-run (with KESTROV_WIN_EXE, WINEPREFIX)
//   KESTROV_LINUX_EXE  the Linux program, for comparisons and packages
//   KESTROV_DEVSIM     the Linux device simulator
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { run, startSim, resultFolders, checkManifest } from './common.mjs';

const wineRun = process.env.KESTROV_EXE;
const linuxExe = process.env.KESTROV_LINUX_EXE;

test('version, help and a bad option as on Linux', async () => {
  const [wv, lv] = await Promise.all([run(wineRun, ['version']), run(linuxExe, ['version'])]);
  assert.equal(wv.code, 0, wv.stderr);
  const w = wv.stdout.toString();
  const l = lv.stdout.toString();
  assert.match(w, /^Kestrovan Center \S+ \(\S+, g\+\+ [\d.]+ windows\/amd64\)\n$/);
  // The same version and commit; only the toolchain and system differ.
  assert.equal(w.split(' (')[0], l.split(' (')[0]);
  // (The tree's "-dirty" mark is taken when each program was built.)
  const commit = (line) => line.split('(')[1].split(',')[0].replace(/-dirty$/, '');
  assert.equal(commit(w), commit(l));

  const [wh, lh] = await Promise.all([run(wineRun, ['help']), run(linuxExe, ['help'])]);
  assert.equal(wh.code, 0);
  assert.ok(wh.stdout.equals(lh.stdout), 'help is byte for byte the same');
  assert.ok(!wh.stdout.includes('\r\n'), 'no line-end translation');

  const bad = await run(wineRun, ['collect', '--no-such-option']);
  assert.equal(bad.code, 2);
  assert.match(bad.stderr, /no-such-option/);
  const unknown = await run(wineRun, ['nonsense']);
  assert.equal(unknown.code, 2);
});

test('a server collected into Chinese folder names', { timeout: 300000 }, async () => {
  const sim = await startSim(['--scenario', 'dell', '--listen', '127.0.0.1:0']);
  const home = mkdtempSync(join(tmpdir(), 'kestrov-win-'));
  try {
    const out = join(home, '输出 目录');
    const r = await run(wineRun, ['collect', '--host', sim.address, '--user', sim.user, '--customer', '某某医院',
      '--out', out], { env: { KESTROV_PASSWORD: sim.password } });
    assert.equal(r.code, 0, r.stderr);
    const folders = resultFolders(out);
    assert.equal(folders.length, 1, JSON.stringify(folders));
    assert.match(folders[0], /某某医院\/\d{8}\/Dell_PowerEdgeR750_ABC1234_tsr_\d{8}-\d{4}$/);
    const m = checkManifest(folders[0]);
    assert.equal(m.customer, '某某医院');
    assert.equal(m.files[0].role, 'main');
    assert.equal(m.files[0].name, 'sacollect.zip');
    // The package is a real zip Linux reads.
    const t = await run('unzip', ['-tq', join(folders[0], 'sacollect.zip')]);
    assert.equal(t.code, 0, t.stdout.toString());
  } finally {
    await sim.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test('a network device collected over SSH', { timeout: 300000 }, async () => {
  const sim = await startSim(['--scenario', 'vrp', '--listen', '127.0.0.1:0']);
  const home = mkdtempSync(join(tmpdir(), 'kestrov-win-'));
  try {
    const out = join(home, '网络设备');
    const r = await run(wineRun, ['collect', '--type', 'network', '--host', sim.address, '--user', sim.user,
      '--customer', '演示医院', '--out', out, '--host-key', sim.hostkey], { env: { KESTROV_PASSWORD: sim.password } });
    assert.equal(r.code, 0, r.stderr);
    const folders = resultFolders(out);
    assert.equal(folders.length, 1);
    assert.match(folders[0], /演示医院\/\d{8}\/Huawei_S5720-28X-SI-AC_/);
    const m = checkManifest(folders[0]);
    const diag = readFileSync(join(folders[0], 'display-diagnostic-information.txt'), 'utf8');
    assert.match(diag, /display diagnostic-information|diagnostic/i);
    assert.ok(!diag.includes(sim.password), 'no password in the saved output');
    assert.ok(m.files.some((f) => f.role === 'main'));
  } finally {
    await sim.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
