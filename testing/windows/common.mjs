// Helpers of the Windows program's tests: running a program to its end,
// the Linux device simulator, the result folders and their manifests.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

const devsim = process.env.KESTROV_DEVSIM;

// Runs a program to its end: { code, stdout, stderr } (stdout as bytes).
export function run(file, args, { env = {}, input, timeout = 300000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    const out = [];
    let err = '';
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${args[0]}: not done in ${timeout} ms; ${err}`)); }, timeout);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout: Buffer.concat(out), stderr: err });
    });
    child.stdin.end(input ?? '');
  });
}

// Starts a simulator scenario; resolves with its printed line's fields.
export function startSim(args) {
  const child = spawn(devsim, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the simulator printed no address')), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n')[0];
      if (!out.includes('\n')) return;
      clearTimeout(timer);
      const fields = Object.fromEntries(line.split(' ').filter((f) => f.includes('=')).map((f) => f.split(/=(.*)/s).slice(0, 2)));
      const address = line.match(/(?:https:\/\/)?(127\.0\.0\.1:\d+)/)[1];
      resolve({ ...fields, address, stop: async () => { child.kill('SIGINT'); await exited; } });
    });
    child.on('exit', () => reject(new Error(`the simulator ended: ${out}`)));
  });
}

// The result folders under out (customer/day/device), each with its manifest.
export function resultFolders(out) {
  const found = [];
  const walk = (dir, depth) => {
    for (const name of readdirSync(dir)) {
      const p = join(dir, name);
      if (!statSync(p).isDirectory()) continue;
      if (depth === 2) found.push(p);
      else walk(p, depth + 1);
    }
  };
  walk(out, 0);
  return found;
}

// Checks every file the manifest lists: present, of its size and digest.
export function checkManifest(folder) {
  const m = JSON.parse(readFileSync(join(folder, 'manifest.json'), 'utf8'));
  assert.ok(m.files.length >= 1);
  for (const f of m.files) {
    const data = readFileSync(join(folder, f.name));
    assert.equal(data.length, f.size, `${f.name} size`);
    assert.equal(createHash('sha256').update(data).digest('hex'), f.sha256, `${f.name} digest`);
  }
  return m;
}

// A path the Windows program printed, as Linux sees it in the Wine prefix.
export function linuxPath(winPath) {
  const m = winPath.match(/^([A-Za-z]):[\\/](.*)$/);
  if (!m) return winPath;
  return join(process.env.WINEPREFIX, 'dosdevices', `${m[1].toLowerCase()}:`, m[2].replaceAll('\\', '/'));
}

// A request to the program's API from a page of its window (which holds
// the session).
export async function api(page, method, url, body) {
  return page.evaluate(async ([m, u, b]) => {
    const res = await fetch(u, { method: m, headers: b ? { 'Content-Type': 'application/json' } : {}, body: b ? JSON.stringify(b) : undefined });
    return { status: res.status, body: await res.json().catch(() => null) };
  }, [method, url, body]);
}
