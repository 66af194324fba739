// The front end's pure rules, run in Node without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { t, td, setLangMode, systemLang, translateVendors } from '../web/assets/i18n.js';
import { fmtDuration, fmtSize, fmtTime } from '../web/assets/lib.js';
import { store, brandOf, netBrandOf, support, deviceStatus, collectBlockReason, applySettings, applyRecord, logTypeLabel, vendorModel } from '../web/assets/store.js';
import { selectedIDs } from '../web/assets/selection.js';
import { addressKey, sortDevices } from '../web/assets/pages/devices.js';
import { progressOf } from '../web/assets/pages/collect.js';
import { validateFeedback, feedbackText, mailLink, codePoints, formatLabel, MAX_MAIL_LINK } from '../web/assets/extras.js';

test('system language follows the browser', () => {
  const cases = [
    [{ language: 'zh-TW', languages: ['zh-TW'] }, 'zh'],
    [{ language: 'de-DE', languages: ['de-DE', 'en'] }, 'en'],
    [{ language: 'en-US', languages: ['en-US', 'zh-CN'] }, 'zh'],
    [{ language: 'en-US', languages: ['en-US', 'fr', 'zh-CN'] }, 'en'],
    [{ languages: [] }, 'zh'],
    [undefined, 'zh'],
  ];
  for (const [nav, want] of cases) assert.equal(systemLang(nav), want, JSON.stringify(nav));
});

test('server texts in English', () => {
  setLangMode('en');
  try {
    const cases = [
      ['等待空闲的收集通道', 'Waiting for an available slot'],
      ['已保存 3 个文件', 'Saved 3 个文件'],
      ['没有对照的消息', '没有对照的消息'],
      ['暂不支持浪潮网络设备的一键收集（已支持思科、华为）。如果品牌填错了，清空品牌后收集时会自动识别',
        'One-click collection is not supported for Inspur network devices yet (supported: Cisco, Huawei). Clear the brand field to auto-detect.'],
      ['暂不支持IBM的一键收集（已支持华为、戴尔）。如果品牌填错了，清空品牌后收集时会自动识别',
        'One-click collection is not supported for IBM yet (supported: Huawei, Dell). Clear the brand field to auto-detect.'],
      ['已读取 12 个资源 / 3 条日志', '12 resources / 3 log entries read'],
      ['证据快照：已读取 175 个资源 / 40 条日志', 'Evidence snapshot: 175 resources / 40 log entries read'],
      ['已保存；没有HPE的专用收集方法，已改用标准 Redfish：这台 HPE 系统的管理器不是 iLO（X）',
        'Saved; No HPE method of its own on this BMC; collected through standard Redfish instead: 这台 HPE 系统的管理器不是 iLO（X）'],
      ['已保存；证据快照不完整：77 个资源没有读到（详见快照里的 snapshot.json）',
        'Saved; The evidence snapshot is incomplete: 77 resources could not be read (see snapshot.json in the snapshot)'],
      ['证据快照不完整：读取的资源达到 5000 个上限，2 个日志的条目超过每个日志 10000 条的上限，只读了前面的部分（详见快照里的 snapshot.json）',
        'The evidence snapshot is incomplete: the limit of 5000 resources was reached; 2 logs held more than 10000 entries each; only their first entries were read (see snapshot.json in the snapshot)'],
      ['已保存；诊断数据没有收集到，只保存了证据快照：等待诊断数据收集：failed',
        'Saved; No diagnostic data; only the evidence snapshot was saved: 等待诊断数据收集：failed'],
      ['该品牌或固件暂不支持一键收集。已支持：华为、超聚变。可导出诊断记录发给开发者。',
        'This brand or firmware is not supported yet (supported: Huawei, xFusion). Export the diagnostic record and attach it to your feedback.'],
    ];
    for (const [zh, en] of cases) assert.equal(td(zh), en);
    assert.equal(translateVendors('群晖 NAS、新华三'), 'Synology NAS, H3C');
    assert.equal(t('中', 'en'), 'en');
  } finally {
    setLangMode('zh');
  }
  assert.equal(td('等待空闲的收集通道'), '等待空闲的收集通道');
});

test('brands, support and status', () => {
  setLangMode('zh');
  assert.equal(brandOf('Hewlett Packard Enterprise').vendor, 'HPE');
  assert.equal(brandOf('浪潮信息').vendor, 'Inspur');
  assert.equal(brandOf(''), null);
  assert.equal(netBrandOf('HPE').vendor, 'H3C', 'an HPE network device is the H3C family');
  const sup = (d) => support({ type: 'server', ...d });
  assert.equal(sup({ vendor: 'Dell' }).status, 'supported');
  assert.equal(sup({ vendor: '' }).status, 'auto');
  // Brands without a driver of their own: standard Redfish, not blocked.
  for (const vendor of ['IBM', 'H3C', 'Acme', 'Supermicro']) {
    assert.equal(sup({ vendor }).status, 'standard', vendor);
    assert.equal(sup({ vendor }).text, '标准 Redfish', vendor);
    assert.equal(sup({ vendor }).blocked, false, vendor);
  }
  assert.equal(collectBlockReason({ id: 'g', type: 'server', vendor: 'GIGABYTE', mgmt_ip: '10.0.0.2', status: {} }, new Set()), '');
  assert.equal(support({ type: 'network', vendor: 'HPE' }).status, 'supported');
  assert.ok(support({ type: 'other' }).blocked);
  assert.equal(support({ type: 'storage', vendor: 'Synology' }).status, 'supported');

  const none = new Set();
  const status = (s, extra = {}) => deviceStatus({ id: 'a', mgmt_ip: '10.0.0.1', status: s, ...extra }, none);
  assert.equal(status({ reach: 'unreachable', login: 'ok' }).text, '不可达');
  assert.equal(status({ login: 'auth_failed' }).rank, 0);
  assert.equal(status({}).text, '未检查');
  assert.equal(status({}, { mgmt_ip: '' }).text, '无管理口');
  assert.equal(deviceStatus({ id: 'a', status: {} }, new Set(['a'])).text, '收集中');

  const d = { id: 'x', type: 'server', vendor: 'Dell', mgmt_ip: '10.0.0.1', status: {} };
  assert.equal(collectBlockReason(d, none), '');
  assert.equal(collectBlockReason(null, none), '设备已删除');
  assert.equal(collectBlockReason({ ...d, status: { login: 'auth_failed' } }, none), '请先修改设备凭据或其凭据模板，再主动开始收集');
  assert.equal(collectBlockReason({ ...d, mgmt_ip: '' }, none), '请先填写管理口地址');
  assert.equal(collectBlockReason(d, new Set(['x'])), '正在收集，请等待任务结束');
  assert.equal(logTypeLabel('dell.idrac.tsr'), 'Dell iDRAC TSR');
  assert.equal(logTypeLabel('redfish.standard.snapshot'), '标准 Redfish 证据快照');
  setLangMode('en');
  assert.equal(sup({ vendor: 'Acme' }).text, 'Standard Redfish');
  assert.equal(logTypeLabel('redfish.standard.diagnostic'), 'Standard Redfish diagnostic data');
  setLangMode('zh');
  assert.equal(logTypeLabel('other.code'), 'other.code');
});

test('a model that names its brand does not repeat it', () => {
  const cases = [
    ['HPE', 'HPE CRAY EX425 (MILAN)', ['HPE', 'CRAY EX425 (MILAN)']],
    ['Huawei', 'huawei-S5720', ['Huawei', 'S5720']],
    ['Dell', 'Dellwood 5', ['Dell', 'Dellwood 5']],
    ['HPE', 'HPE', ['HPE', 'HPE']],
    ['', 'R750', ['R750']],
    ['Dell', '', ['Dell']],
  ];
  for (const [v, m, want] of cases) assert.deepEqual(vendorModel(v, m), want, `${v} ${m}`);
});

test('settings are replaced only by newer revisions', () => {
  store.state = null;
  assert.ok(applySettings({ settings: { output_dir: '/a', language: 'zh' }, settings_revision: 5 }));
  assert.equal(applySettings({ settings: { output_dir: '/old', language: 'zh' }, settings_revision: 4 }), false);
  assert.equal(store.state.settings.output_dir, '/a');
  assert.ok(applySettings({ settings: { output_dir: '/b', language: 'zh' }, settings_revision: 6 }));
  assert.equal(store.state.settings_revision, 6);
});

test('a task event during a list load wins over the older snapshot', async () => {
  let release;
  const answer = new Promise((r) => { release = r; });
  globalThis.fetch = async () => ({ status: 200, text: async () => JSON.stringify(await answer) });
  store.tasks = [];
  const loading = store.loading.tasks.load({ replace: true });
  applyRecord('tasks', { id: 't1', state: 'running', percent: 40 });
  release({ tasks: [{ id: 't1', state: 'queued', percent: -1 }, { id: 't2', state: 'done' }] });
  await loading;
  assert.deepEqual(store.tasks.map((x) => [x.id, x.state]), [['t1', 'running'], ['t2', 'done']]);
  delete globalThis.fetch;
});

test('formatting', () => {
  setLangMode('zh');
  assert.equal(fmtDuration(59400), '59 秒');
  assert.equal(fmtDuration(61000), '1 分 01 秒');
  assert.equal(fmtDuration(3 * 3600000 + 5 * 60000), '3 小时 05 分');
  assert.equal(fmtDuration(-5), '0 秒');
  assert.deepEqual([0, 1023, 1536, 150 * 1024, 5 * 1024 ** 3].map(fmtSize), ['0 B', '1023 B', '1.5 KB', '150 KB', '5.0 GB']);
  assert.equal(fmtSize(undefined), '');
  const now = new Date(2026, 11, 15, 18, 0, 0);
  assert.equal(fmtTime(new Date(2026, 11, 15, 9, 5, 7).toISOString(), true, now), '今天 09:05:07');
  assert.equal(fmtTime(new Date(2026, 0, 2, 9, 5).toISOString(), false, now), '01-02 09:05');
  assert.equal(fmtTime(new Date(2025, 0, 2, 9, 5).toISOString(), false, now), '2025-01-02 09:05');
  assert.equal(fmtTime('not a time'), 'not a time');
});

test('selection shrinks to what is shown', () => {
  const sel = new Set(['a', 'b', 'c']);
  assert.deepEqual(selectedIDs(sel, [{ id: 'c' }, { id: 'a' }]), ['c', 'a']);
  // With the full list known, only ids a filter hides are dropped; one not
  // loaded yet stays.
  const fresh = new Set(['new', 'hidden', 'a']);
  assert.deepEqual(selectedIDs(fresh, [{ id: 'a' }], (x) => x.id, [{ id: 'a' }, { id: 'hidden' }]), ['a']);
  assert.deepEqual([...fresh].sort(), ['a', 'new']);
  assert.deepEqual([...sel].sort(), ['a', 'c']);
});

test('device sorting by address', () => {
  assert.equal(addressKey('10.0.0.9:8443'), '010.000.000.009:8443');
  const col = { key: 'mgmt_ip', value: (d) => d.mgmt_ip, address: true };
  const list = [{ mgmt_ip: '10.0.0.10' }, { mgmt_ip: '' }, { mgmt_ip: '10.0.0.9' }, { mgmt_ip: 'bmc-a' }];
  assert.deepEqual(sortDevices(list, col, 1).map((d) => d.mgmt_ip), ['10.0.0.9', '10.0.0.10', 'bmc-a', '']);
  assert.deepEqual(sortDevices(list, col, -1).map((d) => d.mgmt_ip), ['bmc-a', '10.0.0.10', '10.0.0.9', '']);
  assert.deepEqual(list.map((d) => d.mgmt_ip), ['10.0.0.10', '', '10.0.0.9', 'bmc-a']);  // the library's order is kept
  // Equal values fall back to customer, then address, whichever way the column goes.
  const rank = { key: 'status', value: (d) => d.rank, number: true };
  const devs = [{ rank: 2, customer: 'b', mgmt_ip: '10.0.0.2' }, { rank: 1, customer: 'b', mgmt_ip: '10.0.0.10' },
    { rank: 1, customer: 'a', mgmt_ip: '10.0.0.30' }, { rank: 1, customer: 'b', mgmt_ip: '10.0.0.9' }, { customer: 'a', mgmt_ip: '10.0.0.1' }];
  const order = (dir) => sortDevices(devs, rank, dir).map((d) => `${d.rank ?? '-'}${d.customer}${d.mgmt_ip.split('.')[3]}`);
  assert.deepEqual(order(1), ['1a30', '1b9', '1b10', '2b2', '-a1']);
  assert.deepEqual(order(-1), ['2b2', '1a30', '1b9', '1b10', '-a1']);
});

test('task progress', () => {
  assert.deepEqual(progressOf({ state: 'running', stage_index: 4, percent: 50 }), { value: 85, indeterminate: false });
  assert.deepEqual(progressOf({ state: 'running', stage_index: 3, percent: -1 }), { value: 15, indeterminate: true });
  assert.equal(progressOf({ state: 'running', stage_index: 0, percent: -1 }).value, 2);
  assert.equal(progressOf({ state: 'done', stage_index: 6 }).value, 100);
  assert.equal(progressOf({ state: 'failed', stage_index: 2, percent: -1 }).value, 8);
});

test('feedback validation, text and the mail link', () => {
  setLangMode('zh');
  const cases = [
    [{ message: ' \n ' }, '请填写内容。'],
    [{ message: '问'.repeat(5000) }, ''],
    [{ message: '问'.repeat(5001) }, '内容不能超过 5000 字。'],
    [{ message: '😀'.repeat(5000) }, ''],  // code points, not UTF-16 units
    [{ message: 'x', contact: 'c'.repeat(201) }, '联系方式不能超过 200 字。'],
  ];
  for (const [item, want] of cases) assert.equal(validateFeedback(item), want, JSON.stringify(item).slice(0, 40));
  assert.equal(codePoints('a😀问'), 3);
  assert.equal(formatLabel('portolan'), 'Portolan 发现结果');
  assert.equal(formatLabel('other'), 'other');

  const item = { kind: 'suggestion', message: '希望支持更多品牌', contact: '', version: '1.2.3', windows: 'Debian 12', language: 'zh', id: 'abc' };
  assert.equal(feedbackText(item, false),
    '类型：建议\r\n\r\n希望支持更多品牌\r\n\r\n联系方式：—\r\n软件：Kestrovan中心 1.2.3\r\n系统：Debian 12\r\n界面语言：zh\r\n编号：abc');
  assert.match(feedbackText(item, true), /^Type: Suggestion\r\n\r\n/);
  const short = mailLink(item, 'support@kestrovan.example', false);
  assert.equal(short.shortened, false);
  assert.ok(short.url.startsWith('mailto:support@kestrovan.example?subject='));
  assert.equal(decodeURIComponent(short.url.split('&body=')[1]), feedbackText(item, false));
  // A long message is cut until the link fits, and says so.
  const long = mailLink({ ...item, message: '问'.repeat(3000) }, 'support@kestrovan.example', false);
  assert.equal(long.shortened, true);
  assert.ok(long.url.length <= MAX_MAIL_LINK, long.url.length);
  const body = decodeURIComponent(long.url.split('&body=')[1]);
  assert.match(body, /…\r\n/);
  assert.match(body, /（内容较长，已截断；完整内容已复制，可粘贴到这里。）$/);
  // An address too long for any message: the note alone.
  const none = mailLink(item, `${'a'.repeat(1700)}@kestrovan.example`, false);
  assert.equal(decodeURIComponent(none.url.split('&body=')[1]), '（内容较长，已截断；完整内容已复制，可粘贴到这里。）');
});
