// The less central screens: device table import with its preview, export and
// template downloads, credential templates, checks and identification, the
// update check and feedback. The pure helpers at the top also load outside
// a browser.
import { h, api, bus, icon, button, notice, empty, field, input, select, toast, showError, dialog, sheet, confirm, download,
  customerFilter, matchCustomer } from './lib.js';
import { t, td, isEn, lang, siteHost } from './i18n.js';
import { store, loadDevices } from './store.js';
import { openLink, showSkipped } from './actions.js';

export const MAX_PREVIEW = 300;
export const MAX_FEEDBACK_MESSAGE = 5000;
export const MAX_FEEDBACK_CONTACT = 200;
export const MAX_MAIL_LINK = 1800;

// The outside pages and the feedback mailbox, as the program was built.
export function links() {
  const l = store.state?.links || {};
  return {
    repository: l.repository || '',
    releases: l.releases || '',
    issues: l.issues || '',
    feedbackEmail: l.feedback_email || '',
  };
}

export function formatLabel(key) {
  const labels = {
    table: ['设备表', 'Inventory table'],
    portolan: ['Portolan 发现结果', 'Portolan discovery CSV'],
    list: ['地址列表', 'Address list'],
  };
  const l = labels[key];
  return l ? t(l[0], l[1]) : key;
}

// Length in Unicode code points, as the service counts.
export function codePoints(text) { return [...String(text || '')].length; }

export function validateFeedback({ message, contact }) {
  const m = String(message || '').trim();
  const c = String(contact || '').trim();
  if (!m) return t('请填写内容。', 'Please describe the problem or suggestion.');
  if (codePoints(m) > MAX_FEEDBACK_MESSAGE) {
    return t(`内容不能超过 ${MAX_FEEDBACK_MESSAGE} 字。`, `Please keep it under ${MAX_FEEDBACK_MESSAGE} characters.`);
  }
  if (codePoints(c) > MAX_FEEDBACK_CONTACT) {
    return t(`联系方式不能超过 ${MAX_FEEDBACK_CONTACT} 字。`, `The contact must be under ${MAX_FEEDBACK_CONTACT} characters.`);
  }
  return '';
}

export function newUUID() {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function kindLabel(kind, english) {
  if (english) return kind === 'suggestion' ? 'Suggestion' : 'Problem';
  return kind === 'suggestion' ? '建议' : '问题';
}

// The item as plain text for a mail or the clipboard.
export function feedbackText(item, english = isEn()) {
  const lines = english
    ? [`Type: ${kindLabel(item.kind, true)}`, '', item.message, '', `Contact: ${item.contact || '—'}`,
      `App: Kestrovan Center ${item.version}`, `Windows: ${item.windows}`, `Language: ${item.language}`, `ID: ${item.id}`]
    : [`类型：${kindLabel(item.kind, false)}`, '', item.message, '', `联系方式：${item.contact || '—'}`,
      `软件：Kestrovan中心 ${item.version}`, `系统：${item.windows}`, `界面语言：${item.language}`, `编号：${item.id}`];
  return lines.join('\r\n');
}

export function feedbackSubject(item, english = isEn()) {
  return english ? `Kestrovan Center ${item.version} feedback: ${kindLabel(item.kind, true)}`
    : `Kestrovan中心 ${item.version} 反馈：${kindLabel(item.kind, false)}`;
}

// A mailto link to address with the item filled in; a message too long for
// the link is cut step by step (shortened says so).
export function mailLink(item, address, english = isEn()) {
  const make = (body) => `mailto:${address}?subject=${encodeURIComponent(feedbackSubject(item, english))}&body=${encodeURIComponent(body)}`;
  const full = make(feedbackText(item, english));
  if (full.length <= MAX_MAIL_LINK) return { url: full, shortened: false };
  const note = english ? '\r\n\r\n(Long text was cut; the full text was copied and can be pasted here.)'
    : '\r\n\r\n（内容较长，已截断；完整内容已复制，可粘贴到这里。）';
  const chars = [...item.message];
  let keep = chars.length;
  while (keep > 0) {
    keep = Math.max(0, keep - Math.max(50, Math.floor(keep / 5)));
    const url = make(feedbackText({ ...item, message: `${chars.slice(0, keep).join('')}…` }, english) + note);
    if (url.length <= MAX_MAIL_LINK) return { url, shortened: true };
  }
  return { url: make(note.trim()), shortened: true };
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = h('textarea', { style: { position: 'fixed', opacity: '0' } });
    area.value = text;
    document.body.append(area);
    area.select();
    let ok = false;
    try { ok = document.execCommand('copy'); } catch { ok = false; }
    area.remove();
    return ok;
  }
}

// --- Import --------------------------------------------------------------------------

export function importDialog() {
  const s = sheet(t('导入设备', 'Import devices'));
  const fileInput = h('input', { type: 'file', accept: '.xlsx,.csv,.tsv,.txt', hidden: true });
  const busy = h('p', { class: 'muted', hidden: true }, t('正在读取…', 'Reading…'));
  const upload = async (file) => {
    if (!file) return;
    s.error('');
    busy.hidden = false;
    const form = new FormData();
    form.append('file', file, file.name);
    try {
      const res = await api.upload('/api/devices/import', form);
      s.close();
      previewDialog(res, file.name);
    } catch (err) {
      s.error(err.message || String(err));
    } finally {
      busy.hidden = true;
    }
  };
  fileInput.addEventListener('change', () => upload(fileInput.files[0]));
  const drop = h('div', {
    class: 'dropzone', tabindex: '0', role: 'button',
    onclick: () => fileInput.click(),
    onkeydown: (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); fileInput.click(); } },
    ondragover: (e) => { e.preventDefault(); drop.classList.add('over'); },
    ondragleave: () => drop.classList.remove('over'),
    ondrop: (e) => { e.preventDefault(); drop.classList.remove('over'); upload(e.dataTransfer.files[0]); },
  }, icon('upload'), h('strong', {}, t('把文件拖到这里，或点击选择文件', 'Drop a file here, or click to choose one')),
  h('span', { class: 'muted' }, t('Excel（.xlsx）、CSV、TXT，最大 20 MB', 'Excel (.xlsx), CSV, TXT, up to 20 MB')));
  const paste = h('textarea', { class: 'input', rows: 5, 'aria-label': t('粘贴的内容', 'Pasted text') });
  const readPaste = async () => {
    s.error('');
    if (!paste.value.trim()) {
      s.error(t('请先粘贴内容，或选择文件', 'Paste something first, or choose a file'));
      return;
    }
    try {
      const res = await api.post('/api/devices/import', { text: paste.value });
      s.close();
      previewDialog(res, t('粘贴的内容', 'Pasted text'));
    } catch (err) {
      s.error(err.message || String(err));
    }
  };
  s.body.append(
    notice('info', h('p', {}, t('认得本工具导出的表格和模板、自己整理的设备表（“管理口 IP”“BMC IP”“带外 IP”等常见列名都认得），以及 Portolan 导出的发现结果 CSV。',
      'Reads tables and templates exported by this tool, your own device tables (common headings such as "Mgmt IP", "BMC IP" or "OOB IP" are recognised) and Portolan discovery CSV files.')),
    h('p', {}, t('旧版 Excel（.xls）请先另存为 .xlsx。导入前会先预览，确认后才写入。', 'Save old Excel files (.xls) as .xlsx first. You see a preview before anything is written.'))),
    drop, fileInput, busy,
    field(t('也可以直接粘贴：从 Excel 复制的整张表（含表头），或每行一个管理口 IP', 'Or paste: a whole table copied from Excel (with its heading row), or one management IP per line'), paste),
    h('p', {}, button(t('识别粘贴的内容', 'Read the pasted text'), readPaste, { small: true })),
    h('p', { class: 'muted' }, t('模板：', 'Templates: '),
      h('a', { href: '#', class: 'link', onclick: (e) => { e.preventDefault(); downloadTemplate('xlsx'); } }, t('Excel 模板', 'Excel template')), ' · ',
      h('a', { href: '#', class: 'link', onclick: (e) => { e.preventDefault(); downloadTemplate('csv'); } }, t('CSV 模板', 'CSV template'))));
  s.actions([button(t('取消', 'Cancel'), s.close)]);
  return s;
}

function accountText(r) {
  if (r.credential) return t(`模板：${r.credential}`, `Template: ${r.credential}`);
  if (!r.device.user) return '';
  return `${r.device.user}${r.device.has_password ? t(' · 有密码', ' · password') : t(' · 无密码', ' · no password')}`;
}

function resultCell(r) {
  if (r.error) return h('span', { class: 'red' }, t('有问题', 'Problem'), '：', td(r.error));
  if (r.duplicate) return h('span', { class: 'muted' }, t('已存在，跳过', 'Exists, skipped'));
  return h('span', { class: 'green' }, t('可导入', 'Ready'));
}

export function previewDialog(res, source) {
  const p = res.preview;
  const s = sheet(t('确认导入', 'Confirm import'), { wide: true });
  const dup = p.rows.filter((r) => r.duplicate && !r.error).length;
  const bad = p.rows.filter((r) => r.error).length;
  const importable = p.rows.filter((r) => !r.error && !r.duplicate);
  let filter = '';
  const tableBox = h('div');
  const drawTable = () => {
    const hasCustomers = p.rows.some((r) => r.device.customer);
    const f = hasCustomers ? customerFilter(p.rows.map((r) => r.device), filter, (v) => { filter = v; drawTable(); }) : null;
    if (f) filter = f.value;
    const matched = p.rows.filter((r) => matchCustomer(filter, r.device.customer));
    const shown = matched.slice(0, MAX_PREVIEW);
    const foot = matched.length > MAX_PREVIEW
      ? t(`只显示前 ${MAX_PREVIEW} 行，共 ${matched.length} 行`, `First ${MAX_PREVIEW} rows of ${matched.length}`)
      : matched.length !== p.rows.length
        ? t(`显示 ${matched.length} 行，共 ${p.rows.length} 行`, `${matched.length} of ${p.rows.length} rows`)
        : t(`共 ${p.rows.length} 行`, `${p.rows.length} rows`);
    tableBox.replaceChildren(
      f ? h('div', { class: 'toolbar' }, f.el) : '',
      h('div', { class: 'table-wrap preview' }, h('table', { class: 'table compact', id: 'import-preview' },
        h('thead', {}, h('tr', {}, [t('行', 'Row'), t('管理口 IP', 'Mgmt IP'), t('主机 IP', 'Host IP'), t('品牌', 'Brand'), t('型号', 'Model'),
          t('序列号', 'Serial'), t('账号', 'Account'), t('结果', 'Result')].map((x) => h('th', {}, x)))),
        h('tbody', {}, shown.map((r) => h('tr', { class: r.error ? 'bad' : r.duplicate ? 'dup' : 'ok' },
          h('td', {}, r.line), h('td', {}, r.device.mgmt_ip), h('td', {}, r.device.host_ip), h('td', {}, r.device.vendor),
          h('td', {}, r.device.model), h('td', {}, r.device.serial), h('td', {}, accountText(r)), h('td', {}, resultCell(r))))))),
      h('p', { class: 'muted' }, foot));
  };
  drawTable();
  const missingCustomer = importable.some((r) => !r.device.customer);
  const missingAccount = importable.some((r) => !r.device.user && !r.credential);
  const customer = input({ maxlength: 100, placeholder: missingCustomer ? t('表格里没写客户的设备用这个', 'For devices without a customer in the table')
    : t('表格里都写了客户', 'Every row names its customer'), 'aria-label': t('默认客户名称', 'Default customer') });
  const cred = select([['', t('不使用', 'None')], ...store.credentials.map((c) => [c.id, `${c.name}（${c.user}）`])], '',
    { 'aria-label': t('默认凭据模板', 'Default credential template') });
  const facts = [
    h('dt', {}, t('来源', 'Source')), h('dd', {}, `${source}（${formatLabel(p.format)}）`),
    h('dt', {}, t('认出的列', 'Columns found')), h('dd', {}, (p.columns || []).length ? p.columns.join('、') : '—'),
  ];
  if ((p.ignored || []).length) facts.push(h('dt', {}, t('忽略的列', 'Ignored columns')), h('dd', {}, p.ignored.join('、')));
  s.body.append(
    h('dl', { class: 'facts' }, facts),
    ...(p.warnings || []).map((w) => notice('warn', td(w))),
    h('p', { class: 'counters' },
      h('strong', { class: 'green' }, res.ready), ' ', t('台可导入', 'ready'), ' · ',
      h('strong', {}, dup), ' ', t('台已存在（跳过）', 'already exist (skipped)'), ' · ',
      h('strong', { class: bad ? 'red' : '' }, bad), ' ', t('行有问题（跳过）', 'with problems (skipped)')),
    tableBox,
    field(t('默认客户名称', 'Default customer'), customer, t('只用于表格里没写客户的设备。', 'Only for devices whose row names no customer.')),
    field(t('默认凭据模板', 'Default credential template'), cred, missingAccount
      ? t('有设备没写账号，可以选一个模板；不选的话，收集前要逐台补上账号密码。', 'Some devices have no account; choose a template, or enter their accounts before collecting.')
      : t('只用于表格里没写账号的设备。', 'Only for devices whose row names no account.')));
  const commit = button(res.ready ? t(`导入 ${res.ready} 台`, `Import ${res.ready}`) : t('没有可导入的设备', 'Nothing to import'), async () => {
    commit.disabled = true;
    s.error('');
    try {
      const out = await api.post('/api/devices/import/commit', { token: res.token, default_customer: customer.value.trim(), credential_id: cred.value });
      s.close();
      toast(t(`已导入 ${out.added} 台设备`, `Imported ${out.added} device(s)`), 'ok');
      bus.emit('devices:select', out.ids || []);
    } catch (err) {
      s.error(err.message || String(err));
      commit.disabled = false;
    }
  }, { kind: 'primary', disabled: !res.ready });
  const again = button(t('重新选择', 'Choose again'), () => { s.close(); importDialog(); });
  again.classList.add('left');
  s.actions([again, button(t('取消', 'Cancel'), s.close), commit]);
  return s;
}

// --- Export and template -------------------------------------------------------------

export function exportDevices(ids, format) {
  const q = new URLSearchParams({ format });
  if (ids && ids.length) q.set('ids', ids.join(','));
  download(`/api/devices/export?${q}`);
}

export function downloadTemplate(format) { download(`/api/devices/template?format=${encodeURIComponent(format)}`); }

// --- Credential templates ----------------------------------------------------------

export function credentialsDialog() {
  const s = sheet(t('凭据模板', 'Credential templates'), { wide: true });
  const method = store.state?.secret_method ? td(store.state.secret_method) : t('本机密钥', 'a key of this computer');
  const list = h('div');
  const draw = () => {
    const creds = store.credentials;
    if (!creds.length) {
      list.replaceChildren(empty(t('还没有凭据模板', 'No credential templates yet'),
        t('一批设备账号密码相同时，建一个模板，添加或导入设备时选它就行。', 'When several devices share an account, make a template and choose it when adding or importing them.')));
      return;
    }
    list.replaceChildren(h('table', { class: 'table compact', id: 'credentials' },
      h('thead', {}, h('tr', {}, [t('名称', 'Name'), t('账号', 'Account'), t('密码', 'Password'), t('使用的设备', 'Used by'), t('备注', 'Notes'), ''].map((x) => h('th', {}, x)))),
      h('tbody', {}, creds.map((c) => h('tr', { dataset: { id: c.id } },
        h('td', {}, c.name), h('td', {}, c.user),
        h('td', {}, c.has_password ? t('已保存', 'Saved') : h('span', { class: 'faint' }, t('未填', 'None'))),
        h('td', {}, t(`${c.used_by} 台`, `${c.used_by}`)), h('td', {}, c.notes || ''),
        h('td', { class: 'actions' },
          button(t('编辑', 'Edit'), () => credentialEdit(c), { small: true }),
          button(t('删除', 'Delete'), () => deleteCredential(c), { small: true })))))));
  };
  draw();
  const off = bus.on('changed:devices', draw);
  s.onClose(off);
  s.body.append(notice('info', t(`一组账号密码存成模板，多台设备共用；改模板里的密码，用它的设备都会跟着改。密码用${method}加密保存在这台电脑上。`,
    `A template keeps one account for many devices; changing its password changes it for all of them. Passwords are encrypted with ${method} on this computer.`)), list);
  const add = button(t('新建模板', 'New template'), () => credentialEdit(null), { iconName: 'plus' });
  add.classList.add('left');
  s.actions([add, button(t('关闭', 'Close'), s.close, { kind: 'primary' })]);
  return s;
}

export function credentialEdit(c) {
  const name = input({ maxlength: 100, value: c?.name || '', placeholder: t('例如 华为默认账号', 'e.g. Huawei default account'), 'aria-label': t('名称', 'Name') });
  const user = input({ maxlength: 100, value: c?.user || '', placeholder: t('例如 Administrator', 'e.g. Administrator'), 'aria-label': t('账号', 'Account') });
  const pass = input({ type: 'password', maxlength: 256, autocomplete: 'new-password', 'aria-label': t('密码', 'Password'),
    placeholder: c?.has_password ? t('已保存，留空表示不修改', 'Saved; leave empty to keep it') : '' });
  const notes = h('textarea', { class: 'input', rows: 3, maxlength: 2000, 'aria-label': t('备注', 'Notes') });
  notes.value = c?.notes || '';
  return dialog({
    title: c ? t(`编辑模板“${c.name}”`, `Edit template "${c.name}"`) : t('新建凭据模板', 'New credential template'),
    body: [
      c?.used_by ? notice('info', t(`有 ${c.used_by} 台设备在用这个模板，修改账号或密码后它们都会改用新的。`,
        `${c.used_by} device(s) use this template; changing its account or password changes theirs.`)) : null,
      field(t('名称', 'Name'), name), field(t('账号', 'Account'), user), field(t('密码', 'Password'), pass), field(t('备注', 'Notes'), notes)],
    actions: [
      { label: t('取消', 'Cancel') },
      { label: t('保存', 'Save'), kind: 'primary', handler: async () => {
        const patch = { name: name.value.trim(), user: user.value.trim(), notes: notes.value.trim() };
        if (pass.value) patch.password = pass.value;
        if (c) await api.post(`/api/credentials/${encodeURIComponent(c.id)}`, patch);
        else await api.post('/api/credentials', patch);
        toast(c ? t('已保存模板', 'Template saved') : t('已新建模板', 'Template created'), 'ok');
        await loadDevices({ replace: true });
        return true;
      } }],
  });
}

export async function deleteCredential(c) {
  const ok = await confirm(t(`删除模板“${c.name}”？`, `Delete template "${c.name}"?`),
    c.used_by ? t(`有 ${c.used_by} 台设备在用这个模板，删除后这些设备要重新设置账号才能收集。`, `${c.used_by} device(s) use this template; they need an account again before collecting.`)
      : t('没有设备在用这个模板。', 'No device uses this template.'),
    { okLabel: t('删除', 'Delete'), danger: true });
  if (!ok) return;
  try {
    const res = await api.post(`/api/credentials/${encodeURIComponent(c.id)}/delete`);
    toast(res.unlinked ? t(`已删除模板，${res.unlinked} 台设备需要重新设置账号`, `Template deleted; ${res.unlinked} device(s) need an account again`)
      : t('已删除模板', 'Template deleted'), 'ok');
    await loadDevices({ replace: true });
  } catch (err) {
    showError(err);
  }
}

// --- Checks and identification -------------------------------------------------------

export async function checkDevices(ids) {
  try {
    const res = await api.post('/api/devices/check', { ids });
    if (res.started) toast(t(`正在检查 ${res.started} 台设备的连通状态`, `Checking ${res.started} device(s)`), 'ok');
    else toast(t('选中的设备都没有填写管理口 IP', 'None of the selected devices has a management IP'), 'error');
  } catch (err) {
    showError(err);
  }
}

export async function identifyDevices(ids) {
  try {
    const res = await api.post('/api/devices/identify', { ids });
    if (res.started) toast(t(`正在登录识别 ${res.started} 台设备`, `Identifying ${res.started} device(s)`), 'ok');
    const skipped = res.skipped || [];
    if (skipped.length) {
      await showSkipped(skipped, res.started, res.started > 0
        ? t(`${skipped.length} 台设备没有识别`, `${skipped.length} device(s) not identified`)
        : t('没有开始识别', 'Nothing identified'));
    }
  } catch (err) {
    showError(err);
  }
}

// --- Update check ----------------------------------------------------------------------

export async function checkUpdate() {
  const version = store.state?.info?.version || '';
  const s = sheet(t('检查更新', 'Check for updates'));
  const status = h('div', { class: 'update-status' }, h('p', {}, t(`当前版本 v${version}，正在读取最新版本信息……`, `Current version v${version}; reading the latest release…`)),
    h('div', { class: 'bar moving' }, h('span')));
  s.body.append(status);
  let target = '';
  const openBtn = button(t('打开下载页', 'Open download page'), () => { if (target) openLink(target); }, { kind: 'primary' });
  openBtn.hidden = true;
  const closeBtn = button(t('关闭', 'Close'), s.close);
  s.actions([closeBtn, openBtn]);
  let r;
  try {
    r = await api.post('/api/update/check', { language: lang() });
  } catch (err) {
    if (s.closed) return;
    status.replaceChildren(notice('warn', err.message || String(err)));
    target = links().releases;
    openBtn.textContent = t('打开发布页', 'Open releases page');
    openBtn.hidden = !target;
    return;
  }
  if (s.closed) return;
  const date = r.released_at ? t(`，${r.released_at.slice(0, 10)} 发布`, `, released ${r.released_at.slice(0, 10)}`) : '';
  const parts = [];
  let offer = true;
  if (r.required) {
    parts.push(notice('warn', h('strong', {}, t(`当前版本 v${r.current} 已停止支持`, `Version v${r.current} is no longer supported`)),
      t(`，请升级到 v${r.latest}${date}。旧版本可能有影响使用或安全的问题。`, `; please update to v${r.latest}${date}. Old versions may have problems that affect use or security.`)));
  } else if (r.dev) {
    parts.push(h('p', {}, t(`这是开发版本 v${r.current}。最新的正式版本是 v${r.latest}${date}。`, `This is a development build, v${r.current}. The latest release is v${r.latest}${date}.`)));
  } else if (r.newer) {
    parts.push(h('p', {}, h('strong', {}, t(`发现新版本 v${r.latest}`, `New version v${r.latest}`)), t(`（当前 v${r.current}）${date}。`, ` (current v${r.current})${date}.`)));
  } else {
    parts.push(h('p', {}, t(`已是最新版本（v${r.current}）。`, `Up to date (v${r.current}).`)));
    offer = false;
  }
  if (r.notes) parts.push(h('pre', { class: 'notes' }, r.notes));
  if (r.source === 'GitHub') parts.push(h('p', { class: 'muted' }, t(`${siteHost()} 暂时连不上，以上信息来自 GitHub。`, `${siteHost()} could not be reached; this comes from GitHub.`)));
  status.replaceChildren(...parts);
  if (offer) {
    target = r.page || links().releases;
    openBtn.textContent = r.page ? t('打开下载页', 'Open download page') : t('打开发布页', 'Open releases page');
    openBtn.hidden = !target;
    closeBtn.textContent = t('以后再说', 'Later');
  }
}

// --- Feedback ----------------------------------------------------------------------------

export function showFeedback() {
  const version = store.state?.info?.version || '0.0.0-dev';
  const windows = store.state?.os_version || 'Windows';
  const email = links().feedbackEmail;
  const s = sheet(t('问题反馈', 'Feedback'));
  let kind = 'problem';
  const kinds = [['problem', t('问题', 'Problem')], ['suggestion', t('建议', 'Suggestion')]];
  const switchBox = h('div', { class: 'segmented', role: 'radiogroup' });
  const drawSwitch = () => switchBox.replaceChildren(...kinds.map(([k, label]) => h('button', {
    type: 'button', class: k === kind ? 'seg on' : 'seg', role: 'radio', 'aria-checked': String(k === kind),
    onclick: () => { kind = k; drawSwitch(); problem.hidden = true; },
  }, label)));
  const message = h('textarea', { class: 'input', rows: 5, maxlength: MAX_FEEDBACK_MESSAGE, 'aria-label': t('内容', 'Message'),
    placeholder: t('请描述遇到的问题或改进建议…', 'Describe the problem or suggestion…') });
  const contact = input({ maxlength: MAX_FEEDBACK_CONTACT, 'aria-label': t('联系方式', 'Contact'),
    placeholder: t('联系方式（可选，邮箱或电话，便于回复你）', 'Contact (optional, e-mail or phone, so we can reply)') });
  const problem = h('div', { class: 'feedback-problem', hidden: true });
  const result = h('div');
  const address = input({ readonly: true, value: email, 'aria-label': t('反馈邮箱', 'Feedback address') });
  const fallback = h('div', { class: 'fallback', hidden: true },
    button(t('用邮件发送', 'Send by e-mail'), () => sendMail(), { small: true, iconName: 'mail' }),
    button(t('复制内容', 'Copy text'), () => copyItem(), { small: true, iconName: 'copy' }), address);
  const hideProblem = () => { problem.hidden = true; };
  message.addEventListener('input', hideProblem);
  contact.addEventListener('input', hideProblem);
  drawSwitch();
  s.body.append(
    h('p', {}, t('遇到问题或有改进建议，写下来发给 Kestrovan。遇到问题时，请写明设备品牌、型号，以及在哪一步看到了什么提示。',
      'Tell Kestrovan about a problem or an idea. For a problem, name the device brand and model and what you saw at which step.')),
    switchBox, message, contact,
    h('p', { class: 'muted small' }, t(`会附带：Kestrovan中心 v${version} · ${windows} · 界面语言。不附带日志、密码或设备 IP。收集失败时可在“任务”页导出脱敏“诊断记录”，随邮件或 GitHub 发送。`,
      `Sent along: Kestrovan Center v${version} · ${windows} · interface language. No logs, passwords or device IPs. When a collection fails, export its masked diagnostic record on the Tasks page and send it by e-mail or on GitHub.`)),
    problem, result, fallback);

  let last = null;  // the last item tried and whether it went out
  let sending = false;
  const current = () => ({ kind, message: message.value.trim(), contact: contact.value.trim(), version, windows, language: lang() });
  const itemFor = () => {
    const cur = current();
    if (last && !last.sent && last.item.kind === cur.kind && last.item.message === cur.message && last.item.contact === cur.contact) {
      return { ...cur, id: last.item.id };
    }
    return { ...cur, id: newUUID() };
  };
  const showProblem = (text) => { problem.textContent = text; problem.hidden = false; };
  const submit = button(t('提交', 'Submit'), async () => {
    if (sending) return;
    const msg = validateFeedback(current());
    if (msg) { showProblem(msg); return; }
    const item = itemFor();
    sending = true;
    submit.disabled = true;
    result.replaceChildren(h('p', { class: 'muted' }, t('正在提交到 Kestrovan…', 'Sending to Kestrovan…')));
    let res;
    let failure = '';
    try {
      res = await api.post('/api/feedback', { kind: item.kind, message: item.message, contact: item.contact, language: item.language, id: item.id });
      if (!res.sent) failure = res.problem || '';
    } catch (err) {
      failure = err.message || String(err);
    }
    sending = false;
    submit.disabled = false;
    last = { item, sent: !failure };
    if (!failure) {
      result.replaceChildren(notice('ok', t(`已提交，谢谢！反馈编号：${res.reference}`, `Sent, thank you! Reference: ${res.reference}`)));
      message.readOnly = true;
      contact.readOnly = true;
      fallback.hidden = true;
      submit.hidden = true;
      cancel.textContent = t('关闭', 'Close');
      cancel.className = 'btn primary';
      return;
    }
    result.replaceChildren(notice('warn', h('span', { class: 'pre' }, t(`没有提交成功：${failure}\n现场没有外网时，可以联网后再点“重新提交”，或用邮件发送到下面的地址。`,
      `Not sent: ${failure}\nWithout Internet access on site, click "Send again" once online, or send it by e-mail to the address below.`))));
    submit.textContent = t('重新提交', 'Send again');
    fallback.hidden = false;
  }, { kind: 'primary' });
  const cancel = button(t('取消', 'Cancel'), s.close);
  s.actions([cancel, submit]);

  async function sendMail() {
    const item = last ? last.item : itemFor();
    const msg = validateFeedback(item);
    if (msg) { showProblem(msg); return; }
    const { url, shortened } = mailLink(item, email);
    const text = feedbackText(item);
    if (shortened) await copyText(text);
    try {
      await api.post('/api/open', { target: 'mailto', url });
      toast(shortened ? t(`已打开邮件程序，收件人 ${email}。内容较长，完整内容已复制，可粘贴到邮件中。`, `Your mail program is open, addressed to ${email}. The text is long; the full text was copied and can be pasted into the mail.`)
        : t(`已打开邮件程序，收件人 ${email}，内容已填好，确认后发送即可。`, `Your mail program is open, addressed to ${email}, with the text filled in; check it and send.`), 'ok', 8000);
    } catch {
      await copyText(text);
      showProblem(t(`没有找到默认邮件程序。内容已复制，请在任意邮箱中粘贴并发送到 ${email}。`, `No default mail program was found. The text was copied; paste it into any mail and send it to ${email}.`));
    }
  }

  async function copyItem() {
    const item = last ? last.item : itemFor();
    const ok = await copyText(feedbackText(item));
    showProblem(ok ? t(`内容已复制。可以联网后粘贴到邮件，发送到 ${email}。`, `Copied. Once online, paste it into a mail to ${email}.`)
      : t('复制失败，请选中上面的内容手动复制。', 'Copying failed; select the text above and copy it by hand.'));
  }
  return s;
}
