// The client state: a mirror of the server, kept fresh by the API and the
// event stream; and the shared rules about brands, support and status.
import { api, bus } from './lib.js';
import { resource } from './loading.js';
import { t, setLangMode, translateVendors, setSites } from './i18n.js';

export const store = {
  state: null,
  devices: [],
  credentials: [],
  customers: [],
  tasks: [],
  loading: {},
};

// --- Settings freshness ----------------------------------------------------------

let langSaves = 0;
export function markLangSaving(delta) { langSaves = Math.max(0, langSaves + delta); }

// Stores the settings of an answer unless an answer of a newer revision was
// already stored. True when they were taken.
export function applySettings(answer) {
  if (!answer || !answer.settings) return false;
  const rev = answer.settings_revision ?? 0;
  const have = store.state?.settings_revision ?? -1;
  if (store.state && rev < have) return false;
  const before = store.state?.settings?.output_dir;
  store.state = { ...(store.state || {}), settings: answer.settings, settings_revision: rev };
  if (langSaves === 0) setLangMode(answer.settings.language || 'system');
  bus.emit('changed:state');
  if (before !== undefined && before !== answer.settings.output_dir) bus.emit('changed:results');
  return true;
}

// --- Loads -------------------------------------------------------------------------

// Single records that arrive while a list loads win over the loaded snapshot.
const pending = { devices: new Map(), tasks: new Map() };

function merge(list, records) {
  const out = [...list];
  for (const rec of records) {
    const i = out.findIndex((x) => x.id === rec.id);
    if (i >= 0) out[i] = rec;
    else out.unshift(rec);
  }
  return out;
}

store.loading.state = resource(() => api.get('/api/state'), (s) => {
  const { settings, settings_revision: rev, ...rest } = s;
  if (s.links) setSites(s.links.site_zh, s.links.site_en);
  const prevSettings = store.state?.settings;
  const prevRev = store.state?.settings_revision;
  store.state = { ...rest, settings: prevSettings, settings_revision: prevRev };
  if (!applySettings({ settings, settings_revision: rev })) bus.emit('changed:state');
}, () => bus.emit('changed:state'));

store.loading.devices = resource(() => {
  pending.devices.clear();
  return api.get('/api/devices');
}, (r) => {
  store.devices = merge(r.devices || [], [...pending.devices.values()]);
  store.credentials = r.credentials || [];
  store.customers = r.customers || [];
  pending.devices.clear();
}, () => bus.emit('changed:devices'));

store.loading.tasks = resource(() => {
  pending.tasks.clear();
  return api.get('/api/tasks');
}, (r) => {
  store.tasks = merge(r.tasks || [], [...pending.tasks.values()]);
  pending.tasks.clear();
}, () => bus.emit('changed:tasks'));

export const loadState = (opts) => store.loading.state.load(opts);
export const loadDevices = (opts) => store.loading.devices.load(opts);
export const loadTasks = (opts) => store.loading.tasks.load(opts);

// One record from the event stream.
export function applyRecord(kind, rec) {
  if (!rec || !rec.id) return;
  if (store.loading[kind].loading) pending[kind].set(rec.id, rec);
  store[kind] = merge(store[kind], [rec]);
  bus.emit(`changed:${kind}`);
  if (kind === 'tasks' && rec.state === 'done') bus.emit('changed:results');
}

export function collectingIDs() {
  const ids = new Set();
  for (const task of store.tasks) if (task.state === 'queued' || task.state === 'running') ids.add(task.device_id);
  return ids;
}

export function credentialName(id) {
  return store.credentials.find((c) => c.id === id)?.name;
}

// --- Brands ----------------------------------------------------------------------------

const row = (keys, name, en, vendor, status) => ({ keys, name, en, vendor, status });
export const serverBrands = [
  row(['huawei', '华为'], '华为', 'Huawei', 'Huawei', 'supported'),
  row(['xfusion', '超聚变'], '超聚变', 'xFusion', 'xFusion', 'supported'),
  row(['inspur', '浪潮', 'ieit'], '浪潮', 'Inspur', 'Inspur', 'supported'),
  row(['lenovo', '联想'], '联想', 'Lenovo', 'Lenovo', 'supported'),
  row(['dell', '戴尔'], 'Dell', 'Dell', 'Dell', 'supported'),
  row(['hpe', 'hewlett', '慧与', '惠普', 'hp'], 'HPE', 'HPE', 'HPE', 'supported'),
  row(['h3c', '新华三', '华三'], '新华三', 'H3C', 'H3C', 'standard'),
  row(['ibm'], 'IBM', 'IBM', 'IBM', 'standard'),
];
export const networkBrands = [
  row(['cisco', '思科'], '思科', 'Cisco', 'Cisco', ''),
  row(['huawei', '华为'], '华为', 'Huawei', 'Huawei', ''),
  row(['h3c', '新华三', '华三', 'hpe', 'hewlett', '慧与', '惠普', 'hp'], '新华三', 'H3C', 'H3C', ''),
];
export const storageBrands = [row(['synology', '群晖', '群暉'], '群晖 NAS', 'Synology NAS', 'Synology', '')];

function match(table, vendor) {
  const v = String(vendor || '').toLowerCase();
  if (!v) return null;
  return table.find((r) => r.keys.some((k) => v.includes(k))) || null;
}
export const brandOf = (vendor) => match(serverBrands, vendor);
export const netBrandOf = (vendor) => match(networkBrands, vendor);
export const storageBrandOf = (vendor) => match(storageBrands, vendor);
export const brandLabel = (b) => (b ? t(b.name, b.en) : '');

// --- Types and labels ----------------------------------------------------------------

export const deviceTypes = {
  server: ['服务器', 'Server'], storage: ['存储', 'Storage'], network: ['网络', 'Network'], other: ['其他', 'Other'],
};
export function deviceTypeLabel(type) {
  const p = deviceTypes[type || 'server'] || deviceTypes.server;
  return t(p[0], p[1]);
}
export function getTypeChoices() {
  return [
    ['server', t('服务器', 'Server')],
    ['storage', t('存储（群晖 NAS）', 'Storage (Synology NAS)')],
    ['network', t('网络（交换机、路由器、防火墙）', 'Network (Switch / Router / Firewall)')],
    ['other', t('其他（暂不支持收集）', 'Other (collection unsupported)')],
  ];
}
// Brand and model as one text, without repeating a brand the model already
// begins with ("HPE" and "HPE CRAY EX425": "HPE CRAY EX425").
export function vendorModel(vendor, model) {
  const v = String(vendor || '').trim();
  const m = String(model || '').trim();
  if (v && m.length > v.length + 1 && m.slice(0, v.length).toLowerCase() === v.toLowerCase()
      && /[ _-]/.test(m[v.length]) && m.slice(v.length + 1).trim()) {
    return [v, m.slice(v.length + 1).trim()];
  }
  return [v, m].filter(Boolean);
}

export function deviceLabel(d) {
  const addr = d?.mgmt_ip || d?.host_ip;
  const text = [d?.customer, addr].filter(Boolean).join(' ');
  return text || t('未命名设备', 'Unnamed device');
}

export const logTypes = {
  'synology.dsm.inspection': ['群晖 NAS 巡检数据', 'Synology NAS inspection data'],
  'huawei.ibmc.dump': ['华为 iBMC 一键收集包', 'Huawei iBMC dump bundle'],
  'xfusion.ibmc.dump': ['超聚变 iBMC 一键收集包', 'xFusion iBMC dump bundle'],
  'inspur.bmc.onekeylog': ['浪潮一键日志', 'Inspur BMC one-key log'],
  'lenovo.xcc.ffdc': ['联想 XCC FFDC', 'Lenovo XCC FFDC'],
  'dell.idrac.tsr': ['Dell iDRAC TSR', 'Dell iDRAC TSR'],
  'hpe.ilo.ahs': ['HPE iLO AHS', 'HPE iLO AHS'],
  'redfish.standard.diagnostic': ['标准 Redfish 诊断数据', 'Standard Redfish diagnostic data'],
  'redfish.standard.snapshot': ['标准 Redfish 证据快照', 'Standard Redfish evidence snapshot'],
  'cisco.ios.showtech': ['思科 IOS / IOS XE show tech-support', 'Cisco IOS / IOS XE show tech-support'],
  'cisco.nxos.showtech': ['思科 NX-OS show tech-support', 'Cisco NX-OS show tech-support'],
  'cisco.mds.showtech': ['思科 MDS show tech-support details', 'Cisco MDS show tech-support details'],
  'cisco.asa.showtech': ['思科 ASA show tech-support', 'Cisco ASA show tech-support'],
  'huawei.vrp.diag': ['华为 VRP 诊断信息', 'Huawei VRP diagnostic info'],
  'h3c.comware.diag': ['新华三 Comware 诊断信息', 'H3C Comware diagnostic info'],
  'kestrov.linux.pm': ['Linux 系统巡检', 'Linux OS inspection'],
  'pemblor.linux.pm': ['Linux 系统巡检', 'Linux OS inspection'],
};
export function logTypeLabel(code) {
  if (!code) return '';
  const p = logTypes[code];
  return p ? t(p[0], p[1]) : code;
}

// --- Support and status --------------------------------------------------------------

export function support(d) {
  const auto = (zh, en) => ({ status: 'auto', text: t(zh, en), tone: 'gray', blocked: false, reason: '' });
  const ok = () => ({ status: 'supported', text: t('支持', 'Supported'), tone: 'green', blocked: false, reason: '' });
  const blocked = (reason, text = t('暂不支持', 'Unsupported'), tone = 'gray') => ({ status: 'blocked', text, tone, blocked: true, reason });
  const type = d.type || 'server';
  const vendor = d.vendor || '';
  if (type === 'network') {
    if (!vendor) return auto('收集时识别', 'Auto-detect');
    if (netBrandOf(vendor)) return ok();
    const list = store.state?.supported_net || '思科、华为、新华三';
    return blocked(t(`暂不支持这个品牌的网络设备（已支持${list}）。如果品牌填错了，清空品牌后收集时会自动识别`,
      `Network devices of this brand are not supported yet (supported: ${translateVendors(list)}). Clear the brand field to auto-detect.`));
  }
  if (type === 'storage') {
    if (!vendor) return auto('识别群晖 DSM', 'Auto-detect DSM');
    if (storageBrandOf(vendor)) return ok();
    return blocked(t('存储目前支持群晖 NAS；其他存储后续提供', 'Storage collection supports Synology NAS; other vendors come later'));
  }
  if (type === 'other') {
    return blocked(t('目前支持服务器、群晖 NAS 和网络设备的收集', 'Collection currently supports servers, Synology NAS, and network devices'));
  }
  if (!vendor) return auto('收集时识别', 'Auto-detect');
  const hit = brandOf(vendor);
  if (hit && hit.status === 'supported') return ok();
  // Every other server is collected through standard Redfish: the BMC's
  // diagnostic data where it offers it, and an evidence snapshot.
  return { status: 'standard', text: t('标准 Redfish', 'Standard Redfish'), tone: 'teal', blocked: false, reason: '',
    title: t('没有这个品牌的专用驱动，用标准 Redfish 收集诊断数据和证据快照',
      'No driver of its own for this brand: standard Redfish collects the diagnostic data and an evidence snapshot') };
}


export function collectBlockReason(d, collecting = collectingIDs()) {
  if (!d) return t('设备已删除', 'Device was deleted');
  const s = d.status || {};
  if (collecting.has(d.id)) return t('正在收集，请等待任务结束', 'Collecting; wait for the task to finish');
  if (s.reach === 'checking') return t('正在检查连通，请完成后再收集', 'Checking reachability; wait until it finishes');
  if (s.login === 'checking') return t('正在识别，请完成后再收集', 'Identifying; wait until it finishes');
  if (s.login === 'auth_failed') {
    return t('请先修改设备凭据或其凭据模板，再主动开始收集', 'Update the device credentials or its template first, then start the collection');
  }
  if (!d.mgmt_ip) return t('请先填写管理口地址', 'Fill in the management address first');
  const sup = support(d);
  return sup.blocked ? sup.reason : '';
}

export function deviceStatus(d, collecting = collectingIDs()) {
  const s = d.status || {};
  const r = (zh, en, tone, rank) => ({ text: t(zh, en), tone, rank });
  if (collecting.has(d.id)) return r('收集中', 'Collecting', 'blue', 6);
  if (s.reach === 'checking') return r('检查中…', 'Checking…', 'gray', 9);
  if (s.login === 'checking') return r('识别中…', 'Identifying…', 'gray', 9);
  if (s.reach === 'unreachable') return r('不可达', 'Unreachable', 'gray', 2);
  if (s.login === 'auth_failed') return r('认证失败', 'Auth failed', 'red', 0);
  if (s.login === 'ok') return r('登录成功', 'Login OK', 'green', 5);
  if (s.login === 'failed') return r('识别失败', 'Identify failed', 'amber', 1);
  if (s.reach === 'service') return r('服务可用', 'Service up', 'teal', 4);
  if (s.reach === 'reachable') return r('网络可达', 'Reachable', 'amber', 3);
  if (!d.mgmt_ip) return r('无管理口', 'No address', 'gray', 9);
  return r('未检查', 'Unchecked', 'gray', 9);
}
