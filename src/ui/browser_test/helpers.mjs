// The real program in interface mode and a headless Chromium driven by
// playwright-core, for tests that act as a user would.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const exe = process.env.KESTROV_EXE;
export const outDir = process.env.KESTROV_TEST_OUT || join(tmpdir(), 'kestrov-browser-out');
mkdirSync(outDir, { recursive: true });

const chromiumPath = process.env.KESTROV_CHROMIUM || '/usr/bin/chromium';

// Starts `kestrovan-center ui --no-open` on a fresh data folder and resolves
// once the launch address is printed. `exited` resolves with the exit code.
export async function startProgram({ idleExit = '30s', dataDir, env: extra = {}, program = exe } = {}) {
  if (!program) throw new Error('KESTROV_EXE is not set');
  const home = mkdtempSync(join(tmpdir(), 'kestrov-browser-'));
  const data = dataDir || join(home, 'data');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'share'), XDG_CACHE_HOME: join(home, 'cache'), ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(program, ['ui', '--no-open', '--idle-exit', idleExit, '--data', data], {
    env, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(signal ? signal : code)));
  const launch = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no launch address printed; stderr: ${err}`)), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/请在浏览器中打开：(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64})\n/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', () => reject(new Error(`the program ended before printing its address; stderr: ${err}`)));
  });
  return {
    launch,
    origin: new URL(launch).origin,
    data,
    exited,
    stderr: () => err,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGINT');
      // A program that does not end on the interrupt (one under Wine without
      // a console) is ended for good.
      const code = await within(exited, 15000, 'exit on interrupt').catch(() => {
        child.kill('SIGKILL');
        return exited;
      });
      rmSync(home, { recursive: true, force: true });
      return code;
    },
  };
}

// Starts the device simulator's iDRAC; resolves with its address and login.
export async function startDevsim(args = ['--scenario', 'dell']) {
  const bin = process.env.KESTROV_DEVSIM;
  if (!bin) throw new Error('KESTROV_DEVSIM is not set');
  const child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const line = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the simulator printed no address')), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/^\S+ https:\/\/(127\.0\.0\.1:\d+) user=(\S+) password=(\S+)\n/);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    });
    child.on('exit', () => reject(new Error('the simulator ended')));
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { address: line[1], user: line[2], password: line[3], stop: async () => { child.kill('SIGINT'); await exited; } };
}

// Starts the simulator's room of devices with its table written to dir;
// args are further simulator options (--devices, --time-scale, …).
export async function startRoom(dir, args = []) {
  const child = spawn(process.env.KESTROV_DEVSIM, ['--scenario', 'room', ...args, '--table-out', dir],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the room did not start')), 60000);
    child.stdout.on('data', (d) => { out += d; if (out.includes('设备表：')) { clearTimeout(timer); resolve(); } });
    child.on('exit', () => reject(new Error('the room ended')));
  });
  const exited = new Promise((r) => child.on('exit', r));
  return { stop: async () => { child.kill('SIGINT'); await exited; } };
}

// Chromium keeps crash-report settings under the user's own folders
// whatever its profile: a home of its own keeps the machine's untouched
// (the inspection tests check that nothing there changes).
const browserHome = mkdtempSync(join(tmpdir(), 'kestrov-chromium-home-'));
process.on('exit', () => rmSync(browserHome, { recursive: true, force: true }));

export async function openBrowser() {
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-quic', '--disable-breakpad'],
    env: { ...process.env, HOME: browserHome, XDG_CONFIG_HOME: join(browserHome, '.config'),
      XDG_CACHE_HOME: join(browserHome, '.cache') },
  });
}

// A page in a fresh browser context whose preferred language is locale.
export async function newPage(browser, locale = 'zh-CN') {
  const context = await browser.newContext({ locale, viewport: { width: 1366, height: 820 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.error(`page error: ${e.message}`));
  return page;
}

// The program's window: a page that followed the launch address and is
// connected to the event stream.
export async function openWindow(browser, prog, locale = 'zh-CN') {
  const page = await newPage(browser, locale);
  await page.goto(prog.launch);
  await page.locator('#conn.green').waitFor();
  return page;
}

// Adds a device with the add dialog of the Devices page and waits for its row.
export async function addDevice(page, { customer, address, user, password }) {
  await page.getByRole('button', { name: '添加设备' }).first().click();
  const dlg = page.locator('dialog[open]');
  await dlg.getByPlaceholder('可选').fill(customer);
  await dlg.getByPlaceholder('例如 10.0.0.10').fill(address);
  await dlg.getByPlaceholder('例如 Administrator').fill(user);
  await dlg.locator('input[type=password]').fill(password);
  await dlg.getByRole('button', { name: '添加', exact: true }).click();
  await page.locator('#devices tbody tr').first().waitFor();
}

// On the Results page, builds the offline upload package of the newest
// result; resolves with the package path the program printed and the
// dialog that says so (still open).
export async function buildPackage(page) {
  await page.getByRole('link', { name: '结果' }).click();
  const row = page.locator('table tbody tr').first();
  await row.waitFor();
  await row.click();
  await page.getByRole('button', { name: '生成离线上传包' }).click();
  const done = page.locator('dialog[open]');
  await done.getByText('离线上传包已生成').waitFor({ timeout: 60000 });
  return { path: await done.locator('code.path').textContent(), dialog: done };
}

// Resolves with what the promise gives, or rejects after ms.
export function within(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}
