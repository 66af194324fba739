// The window at a server room's size, in a real headless Chromium, timed by
// the browser itself:
//  - the Devices page with 300 and with 5,000 devices: first render (from
//    another page), each keystroke typed into the filter and clearing it,
//    select all, sorting by a column and back, and scrolling (wheel steps
//    and a jump to the end). An interaction's time runs from the input
//    event's own timestamp to the paint after the last change it caused to
//    the page, against the 200 ms goal; the longest Event Timing entry the
//    browser recorded for it is shown beside it.
//  - the Tasks page while the simulated room of 300 devices is collected
//    at concurrency 32: the main thread's work per frame (the browser's
//    task time over the frames drawn), against the 16 ms goal, and the
//    share of frames that took longer than two frame times.
// Run by scripts/bench-window, which builds the program and the simulator.
//   KESTROV_EXE=… KESTROV_DEVSIM=… node bench/window.mjs [seconds of the Tasks run (60)] [devices,tasks]
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, startRoom, openBrowser, openWindow } from '../src/ui/browser_test/helpers.mjs';

const GOAL_MS = 200;
const FRAME_GOAL_MS = 16;
const tasksSeconds = Number(process.argv[2] || 60);
const parts = process.argv[3] || 'devices,tasks';

// A device table of n rows as an engineer's spreadsheet would have it:
// twenty customers, servers of several brands and switches, addresses
// spread over subnets. The addresses are never contacted.
function table(n) {
  const brands = [['服务器', 'Dell'], ['服务器', 'HPE'], ['服务器', '华为'], ['服务器', '联想'], ['服务器', '浪潮'],
    ['服务器', ''], ['网络', 'Cisco'], ['网络', '华为'], ['网络', 'H3C']];
  const rows = ['客户名称,设备类型,品牌,管理口IP,管理口账号,管理口密码,位置,备注'];
  for (let i = 0; i < n; i++) {
    const [type, brand] = brands[i % brands.length];
    const ip = `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255 || 1}`;
    rows.push(`第${(i * 7) % 20 + 1}人民医院,${type},${brand},${i & 255 ? ip : `${ip}:${8000 + i}`},admin,Passw0rd-${i},机柜 ${String.fromCharCode(65 + (i % 26))}${(i % 40) + 1} U${(i % 42) + 1},`);
  }
  return rows.join('\n') + '\n';
}

// Imports a device table through the window's own API client.
async function importTable(page, text) {
  return page.evaluate(async (text) => {
    const { api } = await import('/assets/lib.js');
    const preview = await api.post('/api/devices/import', { text });
    const done = await api.post('/api/devices/import/commit', { token: preview.token, default_customer: '', credential_id: '' });
    return done.ids.length;
  }, text);
}

// Installs the timing probe: the first input event's timestamp, the page's
// changes, and the time of the paint after the last change (a message
// posted from the frame's animation callback runs once that frame is drawn).
async function installProbe(page) {
  await page.evaluate(() => {
    const b = { t0: null, changed: null, painted: null, events: [] };
    window.__probe = b;
    for (const type of ['pointerdown', 'keydown', 'wheel', 'click']) {
      document.addEventListener(type, (e) => { if (b.armed && b.t0 === null) b.t0 = e.timeStamp; }, { capture: true });
    }
    let scheduled = false;
    const afterPaint = () => {
      if (scheduled) return;
      scheduled = true;
      requestAnimationFrame(() => {
        const ch = new MessageChannel();
        ch.port1.onmessage = () => { scheduled = false; b.painted = performance.now(); };
        ch.port2.postMessage(0);
      });
    };
    new MutationObserver(() => {
      if (!b.armed) return;
      b.changed = performance.now();
      afterPaint();
    }).observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });
    document.getElementById('main').addEventListener('scroll', () => { if (b.armed) { b.changed = performance.now(); afterPaint(); } });
    new PerformanceObserver((list) => { if (b.armed) b.events.push(...list.getEntries().map((e) => e.duration)); })
      .observe({ type: 'event', durationThreshold: 16, buffered: false });
  });
}

// Runs act (a trusted input through the browser) and resolves with the time
// from the input to the paint after the page settled: no change for 150 ms.
async function timed(page, act) {
  await page.evaluate(() => Object.assign(window.__probe, { armed: true, t0: null, changed: null, painted: null, events: [] }));
  await act();
  return page.evaluate(async () => {
    const b = window.__probe;
    const idle = () => new Promise((r) => setTimeout(r, 50));
    for (let quiet = 0; quiet < 3;) {
      const before = b.changed;
      await idle();
      await new Promise(requestAnimationFrame);
      if (b.changed === before && (b.changed === null || b.painted > b.changed)) quiet++;
      else quiet = 0;
    }
    b.armed = false;
    const end = b.changed === null ? b.t0 : b.painted;
    return { ms: b.t0 === null ? NaN : end - b.t0, event: b.events.length ? Math.max(...b.events) : 0 };
  });
}

function line(name, r) {
  const mark = r.ms <= GOAL_MS ? '' : '  ← over the goal';
  console.log(`  ${name.padEnd(34)} ${r.ms.toFixed(1).padStart(7)} ms  (event timing ${String(r.event.toFixed(0)).padStart(3)} ms)${mark}`);
  return r.ms;
}

async function devicesPage(browser, n) {
  const prog = await startProgram({ idleExit: '60m' });
  const page = await openWindow(browser, prog);
  try {
    const added = await importTable(page, table(n));
    if (added !== n) throw new Error(`imported ${added} of ${n}`);
    await page.goto(`${prog.origin}/#/results`);
    await page.locator('#conn.green').waitFor();
    await installProbe(page);
    console.log(`Devices page, ${n} devices (goal ≤ ${GOAL_MS} ms each):`);
    const worst = [];
    worst.push(line('first render', await timed(page, () => page.getByRole('link', { name: '设备', exact: true }).click())));
    const rows = page.locator('#devices tbody tr:not(.spacer)');
    await rows.first().waitFor();
    const search = page.getByRole('searchbox', { name: '搜索' });
    await search.click();
    let keys = [];
    for (const ch of '10.0.1') keys.push(await timed(page, () => page.keyboard.type(ch)));
    const key = keys.reduce((a, b) => (a.ms >= b.ms ? a : b));
    worst.push(line(`filter, slowest of ${keys.length} keystrokes`, key));
    const shown = await rows.count();
    worst.push(line('clear the filter', await timed(page, async () => { await page.keyboard.press('Control+A'); await page.keyboard.press('Backspace'); })));
    worst.push(line('select all', await timed(page, () => page.getByRole('checkbox', { name: '全选' }).click())));
    const selected = await page.locator('#devices tbody tr.selected').count();
    worst.push(line('unselect all', await timed(page, () => page.getByRole('checkbox', { name: '全选' }).click())));
    worst.push(line('sort by device', await timed(page, () => page.locator('#devices th.sortable', { hasText: '设备信息' }).click())));
    worst.push(line('sort by device, reversed', await timed(page, () => page.locator('#devices th.sortable', { hasText: '设备信息' }).click())));
    worst.push(line('sort by address', await timed(page, () => page.locator('#devices th.sortable', { hasText: '连接地址' }).click())));
    await page.locator('#devices tbody tr:not(.spacer)').nth(2).hover();
    const steps = [];
    for (let i = 0; i < 8; i++) steps.push(await timed(page, () => page.mouse.wheel(0, 2400)));
    worst.push(line(`scroll, slowest of ${steps.length} wheel steps`, steps.reduce((a, b) => (a.ms >= b.ms ? a : b))));
    // Home and End scroll smoothly: their times include the browser's animation.
    worst.push(line('jump to the start (Home)', await timed(page, () => page.keyboard.press('Home'))));
    worst.push(line('jump to the end (End)', await timed(page, () => page.keyboard.press('End'))));
    const total = await page.locator('#devices tbody tr:not(.spacer)').count();
    const foot = await page.locator('.foot', { hasText: '共' }).first().innerText();
    console.log(`  (${total} rows drawn of ${n}; "${foot.split('\n')[0]}"; the filter showed ${shown} rows drawn, select all marked ${selected})`);
    return worst.every((ms) => ms <= GOAL_MS);
  } finally {
    await page.context().close();
    await prog.stop();
  }
}

async function tasksPage(browser, devices) {
  const dir = mkdtempSync(join(tmpdir(), 'kestrov-bench-window-'));
  const room = await startRoom(dir, ['--devices', String(devices), '--time-scale', '0.25']);
  const prog = await startProgram({ idleExit: '60m' });
  const page = await openWindow(browser, prog);
  try {
    const added = await importTable(page, readFileSync(join(dir, 'room.csv'), 'utf8').replace(/^\ufeff/, ''));
    await page.evaluate(async () => {
      const { api } = await import('/assets/lib.js');
      const { settings } = await api.get('/api/settings');
      await api.post('/api/settings', { ...settings, concurrency: 32, timeout_minutes: 5 });
    });
    await page.getByRole('link', { name: '任务', exact: true }).click();
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    const started = await page.evaluate(async () => {
      const { api, bus } = await import('/assets/lib.js');
      const { store } = await import('/assets/store.js');
      window.__frames = { n: 0, long: 0, last: 0, stop: false, events: 0 };
      bus.on('changed:tasks', () => { window.__frames.events++; });
      const tick = (ts) => {
        const f = window.__frames;
        if (f.last && ts - f.last > 2 * 16.7) f.long++;
        f.last = ts;
        f.n++;
        if (!f.stop) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
      const r = await api.post('/api/tasks', { device_ids: store.devices.map((d) => d.id) });
      return { started: r.started.length, skipped: r.skipped.length };
    });
    const m0 = await metric();
    const f0 = await page.evaluate(() => ({ ...window.__frames }));
    const t0 = Date.now();
    let running = 0;
    const runningSeen = [];
    while (Date.now() - t0 < tasksSeconds * 1000) {
      await new Promise((r) => setTimeout(r, 2000));
      running = await page.evaluate(async () => (await import('/assets/store.js')).store.tasks.filter((x) => x.state === 'running').length);
      runningSeen.push(running);
      if (running === 0) break;
    }
    const m1 = await metric();
    const f1 = await page.evaluate(() => { window.__frames.stop = true; return { ...window.__frames }; });
    const frames = f1.n - f0.n;
    const busy = (m1.TaskDuration - m0.TaskDuration) * 1000;
    const script = (m1.ScriptDuration - m0.ScriptDuration) * 1000;
    const layout = (m1.LayoutDuration + m1.RecalcStyleDuration - m0.LayoutDuration - m0.RecalcStyleDuration) * 1000;
    const seconds = (Date.now() - t0) / 1000;
    const perFrame = busy / Math.max(1, frames);
    const doneCount = await page.locator('#tasks tbody tr[data-state=done]').count();
    console.log(`Tasks page, ${added} devices at concurrency 32 (${started.started} tasks started, ${started.skipped} skipped; ${seconds.toFixed(0)} s watched, ` +
      `running ${Math.min(...runningSeen)}–${Math.max(...runningSeen)}, ${f1.events - f0.events} task updates, ${doneCount} done rows shown):`);
    console.log(`  main thread per frame ${perFrame.toFixed(2)} ms (goal ≤ ${FRAME_GOAL_MS}; script ${(script / Math.max(1, frames)).toFixed(2)}, ` +
      `style and layout ${(layout / Math.max(1, frames)).toFixed(2)}) over ${frames} frames (${(frames / seconds).toFixed(0)} a second); ` +
      `frames longer than two frame times: ${f1.long - f0.long} (${(100 * (f1.long - f0.long) / Math.max(1, frames)).toFixed(1)} %)`);
    await page.evaluate(async () => (await import('/assets/lib.js')).api.post('/api/tasks/cancel-all'));
    return perFrame <= FRAME_GOAL_MS;
  } finally {
    await page.context().close();
    await prog.stop();
    await room.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

const browser = await openBrowser();
let ok = true;
try {
  if (parts.includes('devices')) {
    ok = (await devicesPage(browser, 300)) && ok;
    ok = (await devicesPage(browser, 5000)) && ok;
  }
  if (parts.includes('tasks')) ok = (await tasksPage(browser, 300)) && ok;
} finally {
  await browser.close();
}
console.log(ok ? 'all within the goals' : 'some over the goals');
