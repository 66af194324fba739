// Names beyond Latin-1 in the Windows program's zip files, under Wine: a
// result whose folder name is Chinese (with Japanese and an emoji beside it)
// packaged through the window's API, the package verified by the Windows
// program, the Linux program and Python's zipfile, and a package Python
// wrote with such names verified by the Windows program.
//   KESTROV_EXE        testing/windows/wine-run (with KESTROV_WIN_EXE, WINEPREFIX)
//   KESTROV_LINUX_EXE  the Linux program
//   KESTROV_DEVSIM     the Linux device simulator
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, renameSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, relative } from 'node:path';
import { startProgram, openBrowser, openWindow } from '../../src/ui/browser_test/helpers.mjs';
import { run, startSim, resultFolders, api, linuxPath } from './common.mjs';

const wineRun = process.env.KESTROV_EXE;
const linuxExe = process.env.KESTROV_LINUX_EXE;
// A Linux path as the Windows program names it (Wine's Z: drive is /).
const winPath = (p) => `Z:${p.replaceAll('/', '\\')}`;

async function zipNames(path) {
  const r = await run('python3', ['-c', `import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.flag_bits & 0x800)`, path]);
  assert.equal(r.code, 0, r.stderr);
  return r.stdout.toString('utf8').trim().split('\n');
}

test('a result with a Chinese folder name packaged and verified', { timeout: 600000 }, async () => {
  const sim = await startSim(['--scenario', 'dell', '--listen', '127.0.0.1:0']);
  const home = mkdtempSync(join(tmpdir(), 'kestrov-winnames-'));
  const out = join(home, '输出');
  const browser = await openBrowser();
  let prog;
  try {
    const collected = await run(wineRun, ['collect', '--host', sim.address, '--user', sim.user, '--customer', '某某医院',
      '--out', out], { env: { KESTROV_PASSWORD: sim.password } });
    assert.equal(collected.code, 0, collected.stderr);
    const [folder] = resultFolders(out);
    // As a device with a Chinese model name gets it.
    const named = join(dirname(folder), basename(folder).replace('PowerEdgeR750', '机架式服务器_ログ_😀'));
    renameSync(folder, named);
    const rel = relative(out, named);

    prog = await startProgram({ idleExit: '3s' });
    const page = await openWindow(browser, prog);
    const set = await api(page, 'POST', '/api/settings', { output_dir: winPath(out) });
    assert.equal(set.status, 200, JSON.stringify(set.body));
    const built = await api(page, 'POST', '/api/results/package', { dirs: [rel] });
    assert.equal(built.status, 200, JSON.stringify(built.body));
    const pkg = linuxPath(built.body.path);
    assert.ok(existsSync(pkg), `${built.body.path} at ${pkg}`);
    assert.equal(readdirSync(dirname(pkg)).filter((n) => n.endsWith('.part')).length, 0, 'no half-written package');

    const names = await zipNames(pkg);
    const device = basename(named);
    assert.ok(names.includes(`${device}/manifest.json 2048`), names.join('\n'));
    assert.ok(names.includes(`${device}/sacollect.zip 2048`), names.join('\n'));
    for (const [file, path] of [[wineRun, built.body.path], [linuxExe, pkg]]) {
      const r = await run(file, ['verify', path]);
      assert.equal(r.code, 0, `${file} verify: ${r.stdout}${r.stderr}`);
    }

    // A package another writer made with such names.
    const python = join(home, 'python.zip');
    const made = await run('python3', [join(process.cwd(), 'src/results/testdata/make_names_package.py'), python]);
    assert.equal(made.code, 0, made.stderr);
    const r = await run(wineRun, ['verify', python]);
    assert.equal(r.code, 0, `Windows verify of the Python package: ${r.stdout}${r.stderr}`);
  } finally {
    if (prog) await prog.stop();
    await browser.close();
    await sim.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
