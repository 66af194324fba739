// Devices: the device library — list, filters, selection, adding, editing,
// deleting and starting collections.
import { h, api, bus, pageHead, button, empty, tag, input, select, checkbox, field, customerFilter,
  matchCustomer, fmtTime, frame, cachedRow, dialog, confirm, toast, showError, menuButton, openMenu, closeMenu,
  windowed, setChildren } from '../lib.js';
import { t, td, collator } from '../i18n.js';
import { store, loadDevices, collectingIDs, deviceStatus, deviceTypeLabel, getTypeChoices, deviceLabel, credentialName,
  serverBrands, networkBrands, storageBrands, brandOf, netBrandOf, storageBrandOf, brandLabel, vendorModel } from '../store.js';
import { loadingNotice } from '../loading.js';
import { selectedIDs } from '../selection.js';
import { startCollect, openPath } from '../actions.js';
import { importDialog, exportDevices, downloadTemplate, credentialsDialog, checkDevices, identifyDevices } from '../extras.js';

const view = { search: '', customer: '', health: '', sort: 'mgmt_ip', dir: 1, selected: new Set(), anchor: null, extra: new Set() };

// Each device's health, from the newest result (GET /api/health), by id.
export const health = { byId: {} };
const HEALTH_ORDER = ['故障', '警告', '提示', '正常', '未知'];
// Worst first; devices without a result last.
export function healthRank(d) {
  const v = health.byId[d.id]?.verdict;
  const i = HEALTH_ORDER.indexOf(v);
  return i < 0 ? null : i;
}
const HEALTH_TEXT = { 故障: ['故障', 'Fault', 'red'], 警告: ['警告', 'Warning', 'amber'], 提示: ['提示', 'Notice', 'blue'],
  正常: ['正常', 'Healthy', 'green'], 未知: ['未知', 'Unknown', 'gray'] };


// --- Sorting -----------------------------------------------------------------------------

// A leading dotted quad compares number by number; the rest as text.
export function addressKey(text) {
  const s = String(text || '');
  const m = s.match(/^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})/);
  if (!m) return s;
  return m.slice(1, 5).map((n) => n.padStart(3, '0')).join('.') + s.slice(m[0].length);
}

const COLUMNS = [
  { key: 'customer', zh: '客户', en: 'Customer', value: (d) => d.customer },
  { key: 'mgmt_ip', zh: '连接地址', en: 'Address', value: (d) => d.mgmt_ip, address: true },
  { key: 'info', zh: '设备信息', en: 'Device', value: (d) => [deviceTypeLabel(d.type), ...vendorModel(d.vendor, d.model)].join(' ') },
  { key: 'account', zh: '凭据状态', en: 'Credentials', value: (d) => (d.credential_id ? credentialName(d.credential_id) : d.user) },
  { key: 'status', zh: '连通状态', en: 'Reachability', value: (d) => deviceStatus(d).rank, number: true },
  { key: 'last', zh: '最后收集', en: 'Last collected', value: (d) => d.last_collect?.at },
  { key: 'health', zh: '健康', en: 'Health', value: (d) => healthRank(d), number: true },
  { key: 'vendor', zh: '品牌', en: 'Brand', value: (d) => d.vendor, extra: true },
  { key: 'model', zh: '型号', en: 'Model', value: (d) => d.model, extra: true },
  { key: 'serial', zh: '序列号', en: 'Serial', value: (d) => d.serial, extra: true },
  { key: 'hostname', zh: '主机名', en: 'Host name', value: (d) => d.hostname, extra: true },
  { key: 'host_ip', zh: '主机 IP', en: 'Host IP', value: (d) => d.host_ip, extra: true, address: true },
  { key: 'os', zh: '系统', en: 'OS', value: (d) => d.os, extra: true },
];

// The devices sorted by col, dir 1 ascending or -1 descending; empty values
// last either way, ties by customer and then address. Each device's keys
// are worked out once, not at every comparison.
export function sortDevices(list, col, dir, cmp = (a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: 'base' })) {
  const val = (d) => {
    const v = col.value(d);
    if (v === undefined || v === null || v === '') return null;
    if (col.number) return v;
    return col.address ? addressKey(v) : String(v);
  };
  const keyed = list.map((d) => ({ d, v: val(d), customer: d.customer || '', address: addressKey(d.mgmt_ip) }));
  keyed.sort((a, b) => {
    if (a.v === null && b.v !== null) return 1;
    if (b.v === null && a.v !== null) return -1;
    let c = 0;
    if (a.v !== null) c = col.number ? a.v - b.v : cmp(a.v, b.v);
    if (c !== 0) return c * dir;
    return cmp(a.customer, b.customer) || cmp(a.address, b.address);
  });
  return keyed.map((k) => k.d);
}

// --- Forms ---------------------------------------------------------------------------------

const LIMIT = { text: 100, notes: 2000, password: 256 };

function addressInfo(type) {
  switch (type) {
    case 'network': return [t('网络 SSH 地址', 'Network SSH address'), t('填写交换机、路由器或防火墙的 SSH 地址，默认端口 22；可带端口，如 10.0.0.20:2222。', 'The SSH address of the switch, router or firewall; port 22 by default, or with a port such as 10.0.0.20:2222.')];
    case 'storage': return [t('NAS SSH 地址', 'NAS SSH address'), t('填写群晖 NAS 的 SSH 地址，默认端口 22；需启用 SSH，账号可通过 sudo 读取硬盘与日志。', 'The SSH address of the Synology NAS; port 22 by default. SSH must be on and the account able to read disks and logs through sudo.')];
    case 'other': return [t('连接地址', 'Address'), t('可保存设备记录；此类型暂不支持日志收集。', 'The record can be saved; this type cannot be collected yet.')];
    default: return [t('BMC 地址', 'BMC address'), t('填写服务器管理口 IP 或主机名，默认 HTTPS 端口 443；可带端口，如 10.0.0.10:8443。', "The server's management IP or host name; HTTPS port 443 by default, or with a port such as 10.0.0.10:8443.")];
  }
}

// Brand choices for a type; keep: batch edit's "不修改".
function brandChoices(type, current, { keep } = {}) {
  const table = type === 'network' ? networkBrands : type === 'storage' ? storageBrands : serverBrands;
  const out = [];
  if (keep) out.push(['\u0000keep', t('不修改', 'Unchanged')]);
  out.push(['', keep ? t('改为自动识别', 'Auto-detect') : t('自动识别（推荐）', 'Auto-detect (recommended)')]);
  for (const b of table) {
    out.push([b.vendor, b.status === 'standard' ? t(`${brandLabel(b)}（标准 Redfish）`, `${brandLabel(b)} (standard Redfish)`) : brandLabel(b)]);
  }
  if (current && !out.some(([v]) => v === current)) out.push([current, current]);
  return out;
}

function brandValue(type, vendor) {
  const hit = type === 'network' ? netBrandOf(vendor) : type === 'storage' ? storageBrandOf(vendor) : brandOf(vendor);
  return hit ? hit.vendor : vendor || '';
}

// Credential fields: manual, template or (batch edit) keep.
function credentialFields(dev, { batch } = {}) {
  const creds = store.credentials;
  const user = input({ maxlength: LIMIT.text, placeholder: t('例如 Administrator', 'e.g. Administrator'), value: dev?.user || '', autocomplete: 'off' });
  const pass = input({ type: 'password', maxlength: LIMIT.password, autocomplete: 'new-password',
    placeholder: dev?.has_password ? t('已保存，留空表示不修改', 'Saved; leave empty to keep') : '' });
  const tmpl = select(creds.map((c) => [c.id, `${c.name}（${c.user}）`]), dev?.credential_id || creds[0]?.id || '',
    { disabled: creds.length === 0, 'aria-label': t('凭据模板', 'Credential template') });
  const clear = checkbox(t('清除已保存的密码', 'Clear the saved password'), false);
  let mode = batch ? 'keep' : dev?.credential_id ? 'template' : 'manual';
  const box = h('div', { class: 'creds' });
  const modeSwitch = batch
    ? select([['keep', t('不修改', 'Unchanged')], ['manual', t('改为手动填写', 'Enter manually')], ['template', t('改用凭据模板', 'Use a template')]], mode,
      { onchange: (e) => { mode = e.target.value; draw(); }, 'aria-label': t('凭据', 'Credentials') })
    : checkbox(t('使用凭据模板', 'Use a credential template'), mode === 'template', { onchange: (e) => { mode = e.target.checked ? 'template' : 'manual'; draw(); } }).el;
  function draw() {
    const parts = [modeSwitch];
    if (mode === 'template') {
      parts.push(field(t('凭据模板', 'Template'), tmpl, creds.length ? t('改模板里的账号密码，用这个模板的设备都会跟着改。', 'Changing the template changes every device that uses it.')
        : t('还没有凭据模板，可以在“凭据模板”里新建', 'No credential templates yet; create one under "Credential templates"')));
    } else {
      user.disabled = mode === 'keep';
      pass.disabled = mode === 'keep';
      if (mode === 'keep') { user.placeholder = t('留空表示不修改', 'Leave empty to keep'); pass.placeholder = t('留空表示不修改', 'Leave empty to keep'); }
      parts.push(field(t('用户名', 'User name'), user), field(t('密码', 'Password'), pass));
      if (!batch && dev?.has_password) parts.push(clear.el);
    }
    box.replaceChildren(...parts);
  }
  draw();
  return {
    el: box,
    check() {
      if (mode !== 'manual') return '';
      if (!user.value.trim()) return t('请填写用户名', 'Enter the user name');
      if (!pass.value && !dev?.has_password && !batch && !clear.box.checked) return t('请填写密码', 'Enter the password');
      return '';
    },
    apply(patch) {
      if (mode === 'template') patch.credential_id = tmpl.value;
      if (mode !== 'manual') return;
      patch.credential_id = '';
      patch.user = user.value.trim();
      if (pass.value) patch.password = pass.value;
      else if (clear.box.checked) patch.password = '';
    },
  };
}

function enableField(dev, { batch } = {}) {
  const box = input({ type: 'password', maxlength: LIMIT.password, autocomplete: 'new-password',
    placeholder: batch ? t('不修改', 'Unchanged') : dev?.has_enable ? t('已保存，留空表示不修改', 'Saved; leave empty to keep') : t('账号能直接进特权模式时不用填', 'Not needed when the account enters privileged mode directly') });
  const clear = checkbox(t('清除已保存的 enable 密码', 'Clear the saved enable password'), false);
  return {
    el: h('div', {}, field(t('enable 密码', 'enable password'), box,
      t('思科设备账号登录后在普通模式（提示符是 >）时填写，用来执行 show tech-support', 'For Cisco accounts that log in to user mode (prompt >): used to run show tech-support'), { optionalMark: true }),
    dev?.has_enable ? clear.el : null),
    apply(patch) {
      if (box.value) patch.enable = box.value;
      else if (clear.box.checked) patch.enable = '';
    },
  };
}

// The editor of one device (dev absent: a new one). Resolves true when saved.
export function editDevice(dev) {
  const adding = !dev;
  const typeSel = select(getTypeChoices(), dev?.type || 'server', { 'aria-label': t('类型', 'Type') });
  const customer = input({ maxlength: LIMIT.text, value: dev?.customer || '', list: 'customer-names', placeholder: t('可选', 'Optional') });
  const names = h('datalist', { id: 'customer-names' }, store.customers.map((c) => h('option', { value: c })));
  const addr = input({ value: dev?.mgmt_ip || '', placeholder: t('例如 10.0.0.10', 'e.g. 10.0.0.10'), 'aria-label': 'address' });
  const addrField = h('div');
  const creds = credentialFields(dev);
  const text = (key, extra = {}) => input({ maxlength: LIMIT.text, value: dev?.[key] || '', ...extra });
  const infoFields = { model: text('model'), serial: text('serial'), location: text('location', { placeholder: t('机房、机柜、U 位', 'Room, rack, unit') }),
    hostname: text('hostname'), host_ip: text('host_ip'), os: text('os', { placeholder: t('例如 CentOS 7.9', 'e.g. CentOS 7.9') }) };
  const notes = h('textarea', { class: 'input', maxlength: LIMIT.notes, rows: 3 }, dev?.notes || '');
  let brandTouched = false;
  const brand = select([], '', { onchange: () => { brandTouched = true; }, 'aria-label': t('品牌', 'Brand') });
  const brandField = h('div');
  const legacy = checkbox(t('允许旧版 TLS', 'Allow old TLS'), !!dev?.legacy_tls, { title: t('只在老设备提示“TLS 握手失败”连不上时勾选', 'Only for old devices that fail with "TLS handshake failed"') });
  const enable = enableField(dev);
  const advanced = h('details', { class: 'section' });
  function drawType() {
    const type = typeSel.value;
    const [label, hint] = addressInfo(type);
    addrField.replaceChildren(field(label, addr, hint));
    const keepChoice = brandTouched ? brand.value : brandValue(type, dev?.vendor);
    const choices = brandChoices(type, dev?.vendor && !brandOf(dev.vendor) && !netBrandOf(dev.vendor) && !storageBrandOf(dev.vendor) ? dev.vendor : '');
    brand.replaceChildren(...choices.map(([v, l]) => h('option', { value: v, selected: v === keepChoice }, l)));
    if (!choices.some(([v]) => v === keepChoice)) brand.value = '';
    brandField.replaceChildren(field(t('品牌', 'Brand'), brand, type === 'server'
      ? t('默认自动识别；关闭 Redfish 的浪潮设备需手动选择品牌。', 'Detected automatically; Inspur devices with Redfish turned off need the brand chosen by hand.')
      : t('识别或收集时自动判断品牌。', 'The brand is found when identifying or collecting.')));
    const adv = [];
    if (type === 'server') adv.push(legacy.el);
    if (type === 'network') adv.push(enable.el);
    if (!adding) adv.push(statusSection(dev));
    advanced.hidden = adv.length === 0 || (adding && (type === 'storage' || type === 'other'));
    advanced.replaceChildren(h('summary', {}, t('高级选项', 'Advanced')), ...adv);
  }
  typeSel.addEventListener('change', drawType);
  drawType();
  const body = h('div', { class: 'form' },
    field(t('类型', 'Type'), typeSel), field(t('客户', 'Customer'), customer, null, { optionalMark: true }), names, addrField,
    creds.el,
    h('details', { class: 'section' }, h('summary', {}, t('设备信息', 'Device details'), h('span', { class: 'muted' }, t('可选，识别或收集后自动回填', 'Optional; filled in by identification or collection'))),
      brandField, field(t('型号', 'Model'), infoFields.model), field(t('序列号', 'Serial'), infoFields.serial),
      field(t('位置', 'Location'), infoFields.location), field(t('主机名', 'Host name'), infoFields.hostname),
      field(t('主机 IP', 'Host IP'), infoFields.host_ip), field(t('系统', 'OS'), infoFields.os), field(t('备注', 'Notes'), notes)),
    advanced);
  const save = async () => {
    const type = typeSel.value;
    if (!addr.value.trim()) throw fieldError(t(`请填写${addressInfo(type)[0]}`, `Enter the ${addressInfo(type)[0]}`), addr);
    if (adding) {
      const c = creds.check();
      if (c) throw new Error(c);
    }
    const patch = { type, customer: customer.value.trim(), mgmt_ip: addr.value.trim(), notes: notes.value.trim(),
      vendor: brandTouched ? brand.value : (dev?.vendor || '') };
    for (const [k, el] of Object.entries(infoFields)) patch[k] = el.value.trim();
    creds.apply(patch);
    if (type === 'server') patch.legacy_tls = legacy.box.checked;
    if (type === 'network') enable.apply(patch);
    if (adding) {
      const d = await api.post('/api/devices', patch);
      toast(t('已添加设备', 'Device added'), 'ok');
      afterAdding([d.id]);
    } else {
      await api.post('/api/devices/update', { ids: [dev.id], patch });
      toast(t('已保存', 'Saved'), 'ok');
      loadDevices({ replace: true });
    }
    return true;
  };
  const actions = [];
  if (!adding) actions.push({ label: t('删除', 'Delete'), kind: 'danger', left: true, handler: async () => (await deleteDevices([dev.id])) ? true : false });
  actions.push({ label: t('取消', 'Cancel') }, { label: adding ? t('添加', 'Add') : t('保存', 'Save'), kind: 'primary', handler: save });
  return dialog({ title: adding ? t('添加设备', 'Add device') : t(`编辑设备 ${deviceLabel(dev)}`, `Edit ${deviceLabel(dev)}`), body, actions });
}

function statusSection(dev) {
  const s = dev.status || {};
  const st = deviceStatus(dev);
  const fwLabel = dev.type === 'network' || dev.type === 'storage' ? t('系统版本', 'System version') : t('管理口固件', 'BMC firmware');
  const keyBox = h('span', {}, dev.ssh_host_key ? h('code', {}, dev.ssh_host_key) : '—');
  const clearKey = dev.ssh_host_key ? h('button', { type: 'button', class: 'btn small', onclick: async () => {
    const ok = await confirm(t('清除记录的 SSH 主机密钥', 'Clear the saved SSH host key'),
      t('清除后，下次连接会接受设备当时给出的密钥并重新记录。只在确认设备换过、重装过或重新生成过密钥时清除；不确定时请先找设备管理员核对指纹，以免连到冒充的设备上并把密码发过去。',
        'The next connection then accepts and saves whatever key the device offers. Clear it only when the device was replaced, reinstalled or given a new key; when unsure, check the fingerprint with its administrator first, so the password is not sent to an impostor.'),
      { okLabel: t('清除', 'Clear'), danger: true });
    if (!ok) return;
    try {
      await api.post('/api/devices/update', { ids: [dev.id], patch: { ssh_host_key: '' } });
      toast(t('已清除记录的主机密钥', 'Saved host key cleared'), 'ok');
      keyBox.replaceChildren(t('已清除，下次连接时重新记录', 'Cleared; saved again at the next connection'));
    } catch (err) { showError(err); }
  } }, t('清除', 'Clear')) : null;
  const lc = dev.last_collect;
  return h('dl', { class: 'facts' },
    h('dt', {}, t('连通状态', 'Reachability')), h('dd', {}, tag(st.text, st.tone), ' ', td(s.login_message || s.reach_message || '')),
    h('dt', {}, fwLabel), h('dd', {}, dev.firmware || '—'),
    h('dt', {}, t('SSH 主机密钥', 'SSH host key')), h('dd', {}, keyBox, ' ', clearKey),
    h('dt', {}, t('最后收集', 'Last collected')), h('dd', {}, lc
      ? [fmtTime(lc.at), ' ', lc.ok ? td(lc.message) : h('span', { class: 'red' }, t('失败：', 'Failed: '), td(lc.message)),
        lc.ok && lc.dir ? h('button', { type: 'button', class: 'btn small', onclick: () => openPath('path', lc.dir) }, t('打开文件夹', 'Open folder')) : null]
      : t('还没有收集过', 'Never collected')));
}

// An error about one field of a dialog: shown under that field.
function fieldError(message, field) {
  const err = new Error(message);
  err.field = field;
  return err;
}

function afterAdding(ids) {
  view.selected = new Set(ids);
  view.search = '';
  view.customer = '';
  loadDevices({ replace: true });
  bus.emit('devices:added');
}

export async function deleteDevices(ids) {
  const ok = await confirm(t(`删除 ${ids.length} 台设备？`, `Delete ${ids.length} device(s)?`),
    t('只从设备列表里删除，已收集的日志文件不会删除。', 'They are removed from the device list only; collected log files stay.'),
    { okLabel: t('删除', 'Delete'), danger: true });
  if (!ok) return false;
  try {
    const res = await api.post('/api/devices/delete', { ids });
    for (const id of ids) view.selected.delete(id);
    toast(t(`已删除 ${res.deleted} 台设备`, `${res.deleted} device(s) deleted`), 'ok');
    loadDevices({ replace: true });
    return true;
  } catch (err) {
    showError(err);
    return false;
  }
}

function batchAdd() {
  const addresses = h('textarea', { class: 'input', rows: 5, 'aria-label': t('连接地址', 'Addresses'),
    placeholder: '10.0.0.10\n10.0.0.11-20\n10.0.1.0/24' });
  const typeSel = select(getTypeChoices(), 'server', { 'aria-label': t('类型', 'Type') });
  const customer = input({ maxlength: LIMIT.text, list: 'customer-names' });
  const brand = select(brandChoices('server', ''), '');
  const creds = credentialFields(null);
  const legacy = checkbox(t('允许旧版 TLS', 'Allow old TLS'), false);
  const enable = enableField(null);
  const adv = h('details', { class: 'section' });
  const draw = () => {
    brand.replaceChildren(...brandChoices(typeSel.value, '').map(([v, l]) => h('option', { value: v }, l)));
    adv.replaceChildren(h('summary', {}, t('高级选项', 'Advanced')), typeSel.value === 'server' ? legacy.el : null, typeSel.value === 'network' ? enable.el : null);
  };
  typeSel.addEventListener('change', draw);
  draw();
  return dialog({
    title: t('批量添加设备', 'Add devices in bulk'),
    body: h('div', { class: 'form' },
      field(t('连接地址', 'Addresses'), addresses, t('支持单个地址、范围（10.0.0.11-20）和网段（/22 到 /32），一次最多 1024 个；客户下已有的地址会跳过。',
        'Single addresses, ranges (10.0.0.11-20) and networks (/22 to /32), at most 1024 at once; addresses the customer already has are skipped.')),
      field(t('类型', 'Type'), typeSel), field(t('客户', 'Customer'), customer, null, { optionalMark: true }),
      h('datalist', { id: 'customer-names' }, store.customers.map((c) => h('option', { value: c }))),
      field(t('品牌', 'Brand'), brand), creds.el,
      h('p', { class: 'hint' }, t('这批设备用同一个账号；账号不同的请用“导入”。', 'All these devices use one account; for different accounts use "Import".')), adv),
    actions: [{ label: t('取消', 'Cancel') }, { label: t('添加', 'Add'), kind: 'primary', handler: async () => {
      if (!addresses.value.trim()) throw new Error(t('请填写连接地址', 'Enter the addresses'));
      const c = creds.check();
      if (c) throw new Error(c);
      const patch = { type: typeSel.value, customer: customer.value.trim(), vendor: brand.value };
      creds.apply(patch);
      if (typeSel.value === 'server') patch.legacy_tls = legacy.box.checked;
      if (typeSel.value === 'network') enable.apply(patch);
      const res = await api.post('/api/devices/batch', { addresses: addresses.value, patch });
      toast(t(`已添加 ${res.added} 台设备`, `${res.added} device(s) added`) + (res.skipped ? t(`，${res.skipped} 个地址已存在、已跳过`, `; ${res.skipped} existing address(es) skipped`) : ''), 'ok');
      afterAdding(res.ids || []);
      return true;
    } }],
  });
}

function batchEdit(ids) {
  const devs = store.devices.filter((d) => ids.includes(d.id));
  const creds = credentialFields(null, { batch: true });
  const typeSel = select([['', t('不修改', 'Unchanged')], ...getTypeChoices()], '', { 'aria-label': t('类型', 'Type') });
  const brand = select([], '\u0000keep');
  const customer = input({ maxlength: LIMIT.text, placeholder: t('留空表示不修改', 'Leave empty to keep') });
  const os = input({ maxlength: LIMIT.text, placeholder: t('留空表示不修改', 'Leave empty to keep') });
  const location = input({ maxlength: LIMIT.text, placeholder: t('留空表示不修改', 'Leave empty to keep') });
  const legacy = select([['', t('不修改', 'Unchanged')], ['yes', t('允许', 'Allow')], ['no', t('不允许', 'Do not allow')]], '');
  const enable = enableField(null, { batch: true });
  const legacyField = field(t('允许旧版 TLS', 'Allow old TLS'), legacy);
  const enableBox = h('div', {}, enable.el);
  const draw = () => {
    const type = typeSel.value;
    brand.replaceChildren(...brandChoices(type || 'server', '', { keep: true }).map(([v, l]) => h('option', { value: v }, l)));
    const servers = type ? type === 'server' : devs.some((d) => (d.type || 'server') === 'server');
    const network = type ? type === 'network' : devs.some((d) => d.type === 'network');
    legacyField.hidden = !servers;
    enableBox.hidden = !network;
  };
  typeSel.addEventListener('change', draw);
  draw();
  return dialog({
    title: t(`批量设置 ${ids.length} 台设备`, `Edit ${ids.length} device(s)`),
    body: h('div', { class: 'form' }, h('p', { class: 'muted' }, t('只修改填写了的项，留空的保持原样。', 'Only filled items change; empty ones stay as they are.')),
      creds.el, field(t('类型', 'Type'), typeSel), field(t('品牌', 'Brand'), brand), field(t('客户', 'Customer'), customer),
      field(t('系统', 'OS'), os), field(t('位置', 'Location'), location), legacyField, enableBox),
    actions: [{ label: t('取消', 'Cancel') }, { label: t('保存', 'Save'), kind: 'primary', handler: async () => {
      const c = creds.check();
      if (c) throw new Error(c);
      const patch = {};
      creds.apply(patch);
      if (typeSel.value) patch.type = typeSel.value;
      if (brand.value !== '\u0000keep') patch.vendor = brand.value;
      if (customer.value.trim()) patch.customer = customer.value.trim();
      if (os.value.trim()) patch.os = os.value.trim();
      if (location.value.trim()) patch.location = location.value.trim();
      if (!legacyField.hidden && legacy.value) patch.legacy_tls = legacy.value === 'yes';
      if (!enableBox.hidden) enable.apply(patch);
      if (Object.keys(patch).length === 0) throw new Error(t('没有要修改的项', 'Nothing to change'));
      await api.post('/api/devices/update', { ids, patch });
      toast(t(`已修改 ${ids.length} 台设备`, `${ids.length} device(s) changed`), 'ok');
      loadDevices({ replace: true });
      return true;
    } }],
  });
}

// --- The page ---------------------------------------------------------------------------


export function mount(root, query) {
  const rows = new Map();
  const search = input({ type: 'search', placeholder: t('搜索客户、地址、品牌、型号、序列号、备注…', 'Search customer, address, brand, model, serial, notes…'),
    value: view.search, 'aria-label': t('搜索', 'Search'), oninput: (e) => { view.search = e.target.value; render(); } });
  const filterBox = h('span');
  const noticeBox = h('div');
  const body = h('div');
  let shiftHeld = false;
  let handledEdit = false;
  const selbar = h('div', { class: 'selbar', hidden: true });
  const tools = h('div', { class: 'toolbar right' });
  const thead = h('thead');
  const tbody = h('tbody');
  const table = h('table', { class: 'table devices', id: 'devices' }, thead, tbody);
  const tableWrap = h('div', { class: 'table-wrap' }, table);
  const foot = h('p', { class: 'muted foot' });
  let shownList = [];
  let drawRows = () => {};

  // The sorted library, kept until the list, the sort or the language
  // changes: a keystroke in the search box only filters.
  let sorted = { devices: null, key: '', list: [] };
  const filtered = () => {
    const col = COLUMNS.find((c) => c.key === view.sort) || COLUMNS[1];
    const key = `${view.sort}|${view.dir}|${document.documentElement.lang}|${store.credentials.length}`;
    if (sorted.devices !== store.devices || sorted.key !== key) {
      sorted = { devices: store.devices, key, list: sortDevices(store.devices, col, view.dir, collator().compare) };
    }
    const q = view.search.trim().toLowerCase();
    if (!q && !view.customer && !view.health) return sorted.list;
    return sorted.list.filter((d) => matchCustomer(view.customer, d.customer))
      .filter((d) => !view.health || (view.health === 'none' ? !health.byId[d.id] : health.byId[d.id]?.verdict === view.health))
      .filter((d) => !q || [
      d.customer, d.vendor, d.model, d.serial, d.hostname, d.host_ip, d.os, d.mgmt_ip, d.user, d.location, d.notes, d.firmware,
      credentialName(d.credential_id)].some((v) => String(v || '').toLowerCase().includes(q)));
  };

  function cells(d, collecting) {
    const st = deviceStatus(d, collecting);
    const s = d.status || {};
    let account;
    if (d.credential_id) {
      const name = credentialName(d.credential_id);
      const c = store.credentials.find((x) => x.id === d.credential_id);
      account = [name || h('span', { class: 'red' }, t('模板已删除', 'Template deleted')),
        h('div', { class: 'muted small' }, !c ? t('请重新选择凭据', 'Choose credentials again')
          : c.has_password ? t('模板 · 已填密码', 'Template · password set') : h('span', { class: 'red' }, t('模板 · 未填密码', 'Template · no password')))];
    } else if (!d.user && !d.has_password) {
      account = h('span', { class: 'muted' }, t('未设置', 'Not set'));
    } else {
      account = [d.user || t('未填账号', 'No user'), h('div', { class: 'muted small' }, d.has_password
        ? t('手填 · 已填密码', 'Manual · password set') : h('span', { class: 'red' }, t('手填 · 未填密码', 'Manual · no password')))];
    }
    const tip = [td(s.reach_message), td(s.login_message), s.checked_at ? t(`检查于 ${fmtTime(s.checked_at, true)}`, `Checked ${fmtTime(s.checked_at, true)}`) : '']
      .filter(Boolean).join('\n');
    const base = {
      customer: d.customer || h('span', { class: 'faint' }, t('未填客户', 'No customer')),
      mgmt_ip: d.mgmt_ip || '',
      info: [vendorModel(d.vendor, d.model).join(' ') || h('span', { class: 'faint' }, t('待识别', 'To be identified')),
        h('div', { class: 'muted small' }, deviceTypeLabel(d.type))],
      account,
      status: tag(st.text, st.tone, tip || null),
      last: d.last_collect ? h('span', { title: td(d.last_collect.message) || null }, fmtTime(d.last_collect.at),
        d.last_collect.ok ? null : h('span', { class: 'red' }, t(' 失败', ' failed'))) : '',
      vendor: d.vendor || '', model: d.model || '', serial: d.serial || '', hostname: d.hostname || '', host_ip: d.host_ip || '', os: d.os || '',
      health: healthCell(d),
    };
    return base;
  }

  function healthCell(d) {
    const hh = health.byId[d.id];
    if (!hh) return h('span', { class: 'faint' }, '—');
    const [zh, en, tone] = HEALTH_TEXT[hh.verdict] || HEALTH_TEXT['未知'];
    const tip = t(`故障 ${hh.faults}，警告 ${hh.warnings}，提示 ${hh.notices}`,
      `${hh.faults} fault(s), ${hh.warnings} warning(s), ${hh.notices} notice(s)`);
    return tag(t(zh, en), tone, tip);
  }
  const healthBox = select([['', t('全部健康状态', 'Any health')],
    ...HEALTH_ORDER.map((v) => [v, t(HEALTH_TEXT[v][0], HEALTH_TEXT[v][1])]), ['none', t('没有结果', 'No result')]],
  view.health, { 'aria-label': t('按健康状态筛选', 'Filter by health'), onchange: (e) => { view.health = e.target.value; render(); } });
  let healthTimer = null;
  const loadHealth = () => {
    clearTimeout(healthTimer);
    healthTimer = setTimeout(async () => {
      try {
        const r = await api.get('/api/health');
        health.byId = r.devices || {};
        sorted = { devices: null, key: '', list: [] };
        render();
      } catch { /* the column stays as it was */ }
    }, 300);
  };

  const render = frame(() => {
    const f = customerFilter(store.devices, view.customer, (v) => { view.customer = v; render(); });
    view.customer = f.value;
    filterBox.replaceChildren(f.el, healthBox);
    noticeBox.replaceChildren(loadingNotice(store.loading.devices, t('设备', 'devices'), () => loadDevices({ replace: true })) || '');
    if (store.devices.length === 0) {
      body.replaceChildren(store.loading.devices.loaded ? empty(t('还没有设备', 'No devices yet'), null,
        button(t('添加设备', 'Add device'), () => editDevice(null), { kind: 'primary', iconName: 'plus' }),
        button(t('批量添加', 'Add in bulk'), () => batchAdd()),
        button(t('导入', 'Import'), () => importDialog(), { iconName: 'import' })) : '');
      return;
    }
    const collecting = collectingIDs();
    const list = filtered();
    const ids = selectedIDs(view.selected, list, (x) => x.id, store.devices);
    const cols = COLUMNS.filter((c) => !c.extra || view.extra.has(c.key));
    const all = list.length > 0 && list.every((d) => view.selected.has(d.id));
    const headBox = h('input', { type: 'checkbox', checked: all, indeterminate: ids.length > 0 && !all, 'aria-label': t('全选', 'Select all'),
      onchange: () => { if (all) list.forEach((d) => view.selected.delete(d.id)); else list.forEach((d) => view.selected.add(d.id)); render(); } });
    let index = null;
    const indexOf = (id) => {
      if (!index) index = new Map(shownList.map((d, i) => [d.id, i]));
      return index.get(id);
    };
    const toggle = (d, ev) => {
      const on = !view.selected.has(d.id);
      if (ev?.shiftKey && view.anchor && indexOf(view.anchor) !== undefined) {
        const [a, b] = [indexOf(view.anchor), indexOf(d.id)].sort((x, y) => x - y);
        for (let i = a; i <= b; i++) { if (on) view.selected.add(shownList[i].id); else view.selected.delete(shownList[i].id); }
      } else if (on) view.selected.add(d.id);
      else view.selected.delete(d.id);
      view.anchor = d.id;
      render();
    };
    const context = JSON.stringify([[...view.extra], store.credentials, document.documentElement.lang]);
    const rowFor = (x) => cachedRow(rows, x.id,
      `${JSON.stringify(x)}|${view.selected.has(x.id)}|${collecting.has(x.id)}|${JSON.stringify(health.byId[x.id] || null)}|${context}`,
      () => {
        const c = cells(x, collecting);
        return h('tr', { class: view.selected.has(x.id) ? 'selected' : '', dataset: { id: x.id },
          onclick: (e) => { if (!e.target.closest('button,a,input')) toggle(x, e); },
          ondblclick: () => editDevice(x) },
        h('td', {}, h('input', { type: 'checkbox', checked: view.selected.has(x.id), 'aria-label': x.mgmt_ip || x.id,
          onclick: (e) => { e.preventDefault(); toggle(x, e); } })),
        ...cols.map((col) => h('td', { class: `col-${col.key}` }, c[col.key])),
        h('td', {}, h('button', { type: 'button', class: 'icon-btn small', title: t('编辑', 'Edit'), onclick: () => editDevice(x) }, '✎')));
      });
    if (rows.size > store.devices.length + 500) {
      const live = new Set(store.devices.map((x) => x.id));
      for (const id of [...rows.keys()]) if (!live.has(id)) rows.delete(id);
    }
    const sortHead = (col) => h('th', { class: 'sortable', 'aria-sort': view.sort === col.key ? (view.dir > 0 ? 'ascending' : 'descending') : null,
      onclick: () => { if (view.sort === col.key) view.dir = -view.dir; else { view.sort = col.key; view.dir = 1; } render(); } },
    t(col.zh, col.en), view.sort === col.key ? (view.dir > 0 ? ' ▲' : ' ▼') : '');
    const columnsMenu = () => COLUMNS.filter((c) => c.extra).map((c) => ({ label: t(c.zh, c.en), checked: view.extra.has(c.key), onclick: () => {
      if (view.extra.has(c.key)) {
        view.extra.delete(c.key);
        if (view.sort === c.key) { view.sort = 'mgmt_ip'; view.dir = 1; }
      } else view.extra.add(c.key);
      render();
    } }));
    setChildren(selbar, ids.length ? [h('span', {}, t(`已选 ${ids.length} 台（当前筛选）`, `${ids.length} selected (current filter)`)),
      button(t('检查连通', 'Check'), () => checkDevices(ids), { small: true, iconName: 'scan', title: t('不登录，只检查连接地址和服务是否可用', 'Does not log in; only checks that the address and the service answer') }),
      button(t('识别型号', 'Identify'), () => identifyDevices(ids), { small: true, iconName: 'identify', title: t('用填写的账号登录设备，读取品牌、型号、序列号、主机名并回填', 'Logs in with the stored account and fills in brand, model, serial number and host name') }),
      menuButton(t('更多', 'More'), () => [
        { label: t('批量设置…', 'Edit in bulk…'), onclick: () => batchEdit(ids) },
        { label: t('导出选中的设备（Excel）', 'Export selected (Excel)'), onclick: () => exportDevices(ids, 'xlsx') },
        { label: t('删除…', 'Delete…'), onclick: () => deleteDevices(ids) }], { small: true }),
      button(t('收集日志', 'Collect logs'), () => startCollect(ids), { kind: 'primary', iconName: 'play' })] : []);
    selbar.hidden = ids.length === 0;
    const colBtn = button(t('显示列', 'Columns'), () => (document.querySelector('.menu') ? closeMenu() : openMenu(colBtn, columnsMenu())), { small: true, iconName: 'list' });
    setChildren(tools, [colBtn]);
    thead.replaceChildren(h('tr', {}, h('th', {}, headBox), ...cols.map(sortHead), h('th', {})));
    table.classList.toggle('noselect', shiftHeld);
    if (tbody.dataset.cols !== String(cols.length)) {
      tbody.dataset.cols = String(cols.length);
      delete tbody.dataset.rowHeight;
    }
    shownList = list;
    drawRows = () => windowed(tbody, document.getElementById('main'), list.length, cols.length + 2,
      (start, end) => list.slice(start, end).map(rowFor));
    drawRows();
    setChildren(foot, [t(`共 ${store.devices.length} 台`, `${store.devices.length} device(s)`),
      list.length !== store.devices.length ? t(`，当前显示 ${list.length} 台`, `, ${list.length} shown`) : '', h('br'),
      t('筛选隐藏的设备会取消选择；按住 Shift 可连续选择，双击编辑', 'Devices hidden by the filter are deselected; hold Shift to select a range; double-click to edit')]
      .map((x) => (typeof x === 'string' ? document.createTextNode(x) : x)));
    if (body.firstChild !== selbar) body.replaceChildren(selbar, tools, tableWrap, foot);
    handleEditQuery();
  });

  function handleEditQuery() {
    const id = query.get('edit_credentials');
    if (!id || handledEdit || !store.loading.devices.loaded) return;
    handledEdit = true;
    history.replaceState(null, '', '#/devices');
    const d = store.devices.find((x) => x.id === id);
    if (!d) {
      showError(new Error(t('设备已删除，请刷新任务列表', 'The device was deleted; refresh the task list')));
      return;
    }
    editDevice(d);
  }

  const scroller = document.getElementById('main');
  const onScroll = frame(() => drawRows());
  scroller.addEventListener('scroll', onScroll, { passive: true });
  const keys = (e) => { shiftHeld = e.shiftKey; };
  document.addEventListener('keydown', keys);
  document.addEventListener('keyup', keys);
  root.append(
    pageHead(t('设备', 'Devices'), t('填写连接地址和凭据；品牌、型号等可在识别或收集后自动回填。', 'Enter the address and credentials; brand, model and the rest are filled in by identification or collection.'),
      menuButton(t('更多操作', 'More'), () => [
        { label: t('批量添加…', 'Add in bulk…'), onclick: () => batchAdd() },
        { separator: true },
        { label: t('凭据模板…', 'Credential templates…'), onclick: () => credentialsDialog() },
        { label: t('导出全部设备（Excel）', 'Export all (Excel)'), onclick: () => exportDevices([], 'xlsx') },
        { label: t('导出全部设备（CSV）', 'Export all (CSV)'), onclick: () => exportDevices([], 'csv') },
        { label: t('下载导入模板（Excel）', 'Import template (Excel)'), onclick: () => downloadTemplate('xlsx') },
        { label: t('下载导入模板（CSV）', 'Import template (CSV)'), onclick: () => downloadTemplate('csv') }]),
      button(t('导入', 'Import'), () => importDialog(), { iconName: 'import' }),
      button(t('添加设备', 'Add device'), () => editDevice(null), { kind: 'primary', iconName: 'plus' })),
    h('div', { class: 'toolbar' }, search, filterBox), noticeBox, body);
  loadHealth();
  const offs = [bus.on('changed:devices', () => { render(); loadHealth(); }), bus.on('changed:tasks', render), bus.on('devices:added', () => { search.value = ''; render(); }),
    bus.on('devices:select', (ids) => afterAdding(ids))];
  render();
  return () => {
    offs.forEach((off) => off());
    clearTimeout(healthTimer);
    scroller.removeEventListener('scroll', onScroll);
    document.removeEventListener('keydown', keys);
    document.removeEventListener('keyup', keys);
  };
}

