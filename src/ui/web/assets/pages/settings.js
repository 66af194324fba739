// Settings: every control saves itself at once, one key per request.
import { h, api, bus, pageHead, card, field, input, checkbox, button, notice } from '../lib.js';
import { t, td } from '../i18n.js';
import { store, applySettings } from '../store.js';
import { openPath, openLink } from '../actions.js';

let defaults = null;

// The save state of one control: saves run one after another; a value typed
// while one is in flight is sent next; only the newest outcome shows.
function saver(key, statusEl) {
  let inFlight = false;
  let queued;
  let last;
  let dirty = false;
  const show = (text, tone, retry) => {
    // replaceChildren writes a null as the text "null": only real nodes.
    statusEl.replaceChildren(...[text ? h('span', { class: `save ${tone || ''}` }, text) : null,
      retry ? button(t('重试保存', 'Retry'), retry, { small: true }) : null].filter(Boolean));
  };
  const run = async (value) => {
    inFlight = true;
    last = value;
    show(t('保存中…', 'Saving…'), 'muted');
    let outcome;
    try {
      const res = await api.post('/api/settings', { [key]: value });
      applySettings(res);
      outcome = () => show(t('已保存', 'Saved'), 'ok');
    } catch (err) {
      outcome = () => show(t(`保存失败：${err.message}`, `Save failed: ${err.message}`), 'error', () => s.save(last));
    }
    inFlight = false;
    if (queued !== undefined) {
      const next = queued;
      queued = undefined;
      run(next);
    } else {
      dirty = false;
      outcome();
    }
  };
  const s = {
    typing() { dirty = true; show(t('尚未保存', 'Not saved yet'), 'muted'); },
    save(value) {
      dirty = true;
      if (inFlight) queued = value;
      else run(value);
    },
    fail(text) { show(text, 'error'); },
    get dirty() { return dirty; },
  };
  return s;
}

function numberRow(key, label, unit, min, max, hint, controls) {
  const status = h('span', { class: 'save-status' });
  const s = saver(key, status);
  const box = input({ type: 'number', min, max, step: 1, class: 'input narrow', 'aria-label': label });
  box.addEventListener('input', () => s.typing());
  box.addEventListener('change', () => {
    const v = Number(box.value);
    if (!Number.isInteger(v) || v < min || v > max) {
      s.fail(t(`${label}要在 ${min} 到 ${max} 之间`, `${label} must be between ${min} and ${max}`));
      return;
    }
    s.save(v);
  });
  controls.push(() => { if (!s.dirty) box.value = store.state.settings[key]; });
  return field(label, h('div', { class: 'row' }, box, h('span', { class: 'unit' }, unit), status), hint);
}

function textRow(key, label, hint, max, controls) {
  const status = h('span', { class: 'save-status' });
  const s = saver(key, status);
  const box = input({ class: 'input', maxlength: max, 'aria-label': label });
  box.addEventListener('input', () => s.typing());
  box.addEventListener('change', () => s.save(box.value.trim()));
  controls.push(() => { if (!s.dirty) box.value = store.state.settings[key] || ''; });
  return field(label, h('div', { class: 'row' }, box, status), hint);
}

function checkRow(key, label, text, hint, controls) {
  const status = h('span', { class: 'save-status' });
  const s = saver(key, status);
  const { box, el } = checkbox(text, false);
  box.addEventListener('change', () => s.save(box.checked));
  controls.push(() => { if (!s.dirty) box.checked = !!store.state.settings[key]; });
  return field(label, h('div', { class: 'row' }, el, status), hint);
}

// The kinds a masked copy masks by default: a box a kind, saved together as
// "ip,mac,…"; at least one stays chosen.
const maskKinds = [
  ['ip', 'IP 地址', 'IP addresses'], ['mac', 'MAC 地址', 'MAC addresses'], ['host', '主机名和域名', 'Host and domain names'],
  ['user', '账号', 'Accounts'], ['customer', '客户名称', 'Customer name'], ['serial', '序列号和资产标签', 'Serial numbers and asset tags'],
  ['words', '自定义词', 'Listed words'],
];
const defaultMaskKinds = 'ip,mac,host,user,customer,words';

function maskRow(controls) {
  const status = h('span', { class: 'save-status' });
  const s = saver('mask_kinds', status);
  const boxes = maskKinds.map(([key, zh, en]) => ({ key, ...checkbox(t(zh, en), false) }));
  const chosen = () => boxes.filter((b) => b.box.checked).map((b) => b.key);
  for (const b of boxes) {
    b.box.addEventListener('change', () => {
      if (chosen().length === 0) { b.box.checked = true; return; }
      s.save(chosen().join(','));
    });
  }
  controls.push(() => {
    if (s.dirty) return;
    const on = new Set((store.state.settings.mask_kinds || defaultMaskKinds).split(','));
    for (const b of boxes) b.box.checked = on.has(b.key);
  });
  // A group, not a label: each box keeps its own name.
  const label = t('脱敏类别', 'Masking');
  return h('div', { class: 'field', role: 'group', 'aria-label': label }, h('span', { class: 'field-label' }, label),
    h('div', { class: 'row' }, ...boxes.map((b) => b.el), status), h('span', { class: 'hint' }, t('“导出脱敏副本”和“脱敏后打包”默认替换这些内容。序列号默认不替换：厂商保修要用。对照表按客户加密保存在数据文件夹里，不会进入副本。',
      'What “Export masked copy” and “Mask before packaging” replace by default. Serial numbers stay by default: the vendor needs them for warranty. The map of replacements is kept encrypted per customer in the data folder and never goes into a copy.')));
}

export function mount(root, query) {
  const controls = [];
  const refresh = () => { for (const c of controls) c(); };

  // Output folder.
  const outStatus = h('span', { class: 'save-status' });
  const outSaver = saver('output_dir', outStatus);
  const outBox = input({ class: 'input path', 'aria-label': t('保存位置', 'Output folder') });
  const resetBtn = button(t('恢复默认', 'Default'), () => {
    if (defaults?.output_dir) {
      outBox.value = defaults.output_dir;
      outSaver.save(defaults.output_dir);
    }
  }, { small: true });
  outBox.addEventListener('input', () => outSaver.typing());
  outBox.addEventListener('change', () => {
    const v = outBox.value.trim();
    if (!v) {
      outSaver.fail(t('保存位置不能为空', 'The output folder cannot be empty'));
      return;
    }
    outSaver.save(v);
  });
  controls.push(() => {
    if (!outSaver.dirty) outBox.value = store.state.settings.output_dir || '';
    resetBtn.disabled = !defaults || store.state.settings.output_dir === defaults.output_dir;
  });

  const info = store.state.info || {};
  const commit = info.commit ? info.commit.slice(0, 12) + (info.modified ? t('（有未提交的修改）', ' (modified)') : '') : '';
  root.append(
    pageHead(t('设置', 'Settings'), t('改动立即保存。', 'Changes are saved at once.')),
    card(t('收集', 'Collection'),
      field(t('保存位置', 'Output folder'), h('div', { class: 'row' }, outBox,
        button(t('打开', 'Open'), () => openPath('output'), { small: true }), resetBtn, outStatus),
      t('日志包按“客户 / 日期 / 设备”分文件夹保存。可以填 U 盘或网络盘的路径。',
        'Log packages are saved in folders by customer / date / device. A USB drive or network drive path works too.')),
      numberRow('concurrency', t('同时收集的台数', 'Devices at once'), t('台（1–32）', 'devices (1–32)'), 1, 32,
        t('设备生成日志包时管理口负载较高，同一网段设备多时建议不超过 8 台。改动对排队中的任务立即生效。',
          'Generating a log package loads the management port; with many devices on one network keep this at 8 or less. Applies to queued tasks at once.'), controls),
      numberRow('timeout_minutes', t('单台超时', 'Per-device timeout'), t('分钟（5–180）', 'minutes (5–180)'), 5, 180,
        t('设备生成日志包较慢时可以调大。超时后只停止本机等待，不会中断设备上的任务。',
          'Increase it for devices that are slow to generate logs. A time-out only stops waiting here; the task on the device is not interrupted.'), controls),
      checkRow('record', t('诊断记录', 'Diagnostic records'), t('保留诊断记录', 'Keep diagnostic records'),
        t('记录收集时和设备的交互，已去掉密码、令牌、Cookie 和设备 IP；收集失败时可以在“任务”页导出，附在反馈里。只保存在内存里，程序退出后清除。',
          'Records the exchange with the device, without passwords, tokens, cookies and device IPs; export it from the Tasks page when a collection fails and attach it to your feedback. Kept in memory only and cleared when the program exits.'), controls),
      checkRow('accept_eula', t('Dell 许可协议', 'Dell licence'), t('代为接受 Dell SupportAssist 许可协议', 'Accept the Dell SupportAssist licence on my behalf'),
        t('iDRAC 会记录接受协议的账号和时间。不勾选时，尚未接受协议的设备收集会失败，并提示先接受协议。',
          'iDRAC records the accepting account and time. Without it, devices that have not accepted the licence fail and ask you to accept it first.'), controls),
      checkRow('redfish_snapshot', t('健康快照', 'Health snapshot'), t('收集时附带 Redfish 健康快照', 'Add a Redfish health snapshot to each collection'),
        t('服务器收集品牌日志包的同时，只读地保存一份 Redfish 健康快照（部件状态、传感器、事件日志），巡检报告据此判断设备是否正常。快照失败不影响日志包。',
          'While a server\'s own log package is collected, a read-only Redfish health snapshot (part status, sensors, event logs) is saved beside it; the health report judges the device from it. A failed snapshot never fails the collection.'), controls),
      textRow('engineer', t('工程师姓名', 'Engineer'),
        t('写在巡检报告的页眉上。', 'Shown in the header of the health report.'), 40, controls),
      maskRow(controls)),
    card(t('数据与安全', 'Data and security'),
      field(t('数据文件夹', 'Data folder'), h('div', { class: 'row' }, h('code', { class: 'path' }, store.state.data_dir || ''),
        button(t('打开', 'Open'), () => openPath('data'), { small: true })),
      t('设备列表（devices.json）和设置保存在这里。换电脑时可以导出设备表，在新电脑上导入。',
        'The device list (devices.json) and the settings are kept here. To move to another PC, export the device table and import it there.')),
      field(t('密码保存方式', 'Password storage'), h('span', {}, td(store.state.secret_method || '')),
        t('设备和凭据模板的密码加密后保存，只有这台电脑上的当前 Windows 账号能解开；导出的表格不含密码。',
          'Passwords of devices and credential templates are stored encrypted; only the current account on this PC can open them. Exported tables contain no passwords.')),
      field(t('联网', 'Network access'), h('span', {}, t('检查更新、访问网站和反馈均由你主动点击。外网访问按 Windows 的代理设置进行；和设备通信直连管理网，不走代理。',
        'Update checks, website visits and feedback happen only when you click them. Internet access follows the system proxy settings; devices are reached directly, not through the proxy.')),
      t('检查更新、语言切换和问题反馈在左下角图标按钮中。更新只读取版本信息，不自动下载或安装。',
        'Update check, language and feedback are the icon buttons at the bottom left. The update check only reads version information; nothing is downloaded or installed.'))),
    h('section', { class: 'card', id: 'about' }, h('h2', {}, t('关于', 'About')),
      h('dl', { class: 'facts' },
        h('dt', {}, t('版本', 'Version')), h('dd', {}, `v${info.version || ''}`),
        commit ? [h('dt', {}, t('提交', 'Commit')), h('dd', {}, h('code', {}, commit))] : null,
        h('dt', {}, t('构建', 'Build')), h('dd', {}, [info.go, [info.os, info.arch].filter(Boolean).join('/')].filter(Boolean).join(' · ')),
        h('dt', {}, t('许可证', 'Licence')), h('dd', {}, t('专有软件，供现场工程师使用', 'Proprietary, for field engineers')),
        h('dt', {}, t('源代码', 'Source')), h('dd', {}, h('a', {
          href: 'https://github.com/kestrovan/kestrovan-center', class: 'link',
          onclick: (e) => { e.preventDefault(); openLink('https://github.com/kestrovan/kestrovan-center'); },
        }, 'github.com/kestrovan/kestrovan-center'))),
      h('p', { class: 'muted' }, t('Kestrovan 出品。Linux 巡检也可以通过命令 inspect 使用。',
        'Made by Kestrovan. Linux inspection is also available through the inspect command.'))));
  refresh();
  if (query?.get('section') === 'about') requestAnimationFrame(() => root.querySelector('#about')?.scrollIntoView());
  const off = bus.on('changed:state', () => { if (store.state?.settings) refresh(); });
  api.get('/api/settings').then((res) => {
    defaults = res.defaults;
    applySettings(res);
    refresh();
  }).catch((err) => root.prepend(notice('error', err.message)));
  return off;
}
