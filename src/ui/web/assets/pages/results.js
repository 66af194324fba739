// Results: saved log packages, and building the offline upload package.
import { h, api, bus, pageHead, notice, button, empty, tag, input, customerFilter, matchCustomer, fmtTime, fmtSize,
  frame, keyedRows, dialog, showError } from '../lib.js';
import { t } from '../i18n.js';
import { logTypes, logTypeLabel as logLabel } from '../store.js';
import { resource, loadingNotice } from '../loading.js';
import { selectedIDs } from '../selection.js';
import { openPath, openSite } from '../actions.js';

const view = { search: '', customer: '', selected: new Set(), masked: false };

export function mount(root) {
  let data = { output_dir: '', entries: [] };
  let building = false;
  const rows = new Map();
  const res = resource(() => api.get('/api/results'), (r) => {
    data = { output_dir: r.output_dir || '', entries: (r.entries || []).map(flatten) };
  }, () => render());

  const search = input({ type: 'search', placeholder: t('搜索客户、地址、型号、序列号…', 'Search customer, address, model, serial…'), value: view.search,
    oninput: (e) => { view.search = e.target.value; render(); } });
  const filterBox = h('span');
  const noticeBox = h('div');
  const body = h('div');

  const labels = (e) => [e.log_type, logLabelZh(e.log_type), logLabelEn(e.log_type)];
  const shownList = () => {
    const q = view.search.trim().toLowerCase();
    return data.entries.filter((e) => matchCustomer(view.customer, e.customer))
      .filter((e) => !q || [e.customer, e.mgmt_ip, e.vendor, e.model, e.serial, e.hostname, ...labels(e)]
        .some((v) => String(v || '').toLowerCase().includes(q)));
  };

  function packReason(picked) {
    if (picked.length === 0) return t('勾选同一客户的结果后打包', 'Select results of one customer to package them');
    if (new Set(picked.map((e) => e.customer || '')).size > 1) {
      return t('一个离线上传包只能包含一个客户的结果，请先按客户筛选', 'One offline upload package holds one customer; filter by customer first');
    }
    const broken = picked.filter((e) => e.problem).length;
    if (broken) return t(`有 ${broken} 个结果文件不完整，请取消勾选或重新收集`, `${broken} result(s) are incomplete; deselect them or collect again`);
    return '';
  }

  async function build(picked) {
    building = true;
    render();
    try {
      const r = await api.post('/api/results/package', { dirs: picked.map((e) => e.dir), mask: view.masked });
      for (const e of picked) view.selected.delete(e.dir);
      building = false;
      render();
      await dialog({
        title: t('离线上传包已生成', 'Offline upload package ready'),
        body: h('div', {},
          h('dl', { class: 'facts' }, h('dt', {}, t('文件', 'File')), h('dd', {}, h('code', { class: 'path' }, r.path)),
            h('dt', {}, t('大小', 'Size')), h('dd', {}, fmtSize(r.size)),
            h('dt', {}, t('设备', 'Devices')), h('dd', {}, t(`${r.devices} 台`, `${r.devices}`))),
          h('p', { class: 'muted' }, t('打包前已逐个核对文件的校验值。包里带有设备清单和校验值，供 Kestrovan 网站识别。',
            'Every file was checked against its checksum before packing. The package carries the device list and checksums for the Kestrovan website.')),
          r.masked ? maskFacts(r.masked) : null),
        actions: [
          { label: t('打开所在文件夹', 'Show in folder'), left: true, handler: async () => { await openPath('path', r.path); return false; } },
          { label: t('关闭', 'Close') },
          { label: t('打开 Kestrovan', 'Open Kestrovan'), kind: 'primary', handler: () => openSite() },
        ],
      });
    } catch (err) {
      building = false;
      render();
      showError(err);
    }
  }

  // What a masked copy replaced, and what it could not mask.
  function maskFacts(m) {
    const names = { ip: t('IP 地址', 'IP addresses'), mac: t('MAC 地址', 'MAC addresses'), host: t('主机名和域名', 'host names'),
      user: t('账号', 'accounts'), customer: t('客户名称', 'customer name'), serial: t('序列号', 'serial numbers'), words: t('自定义词', 'listed words') };
    const counts = Object.entries(m.counts || {}).filter(([, n]) => n > 0).map(([k, n]) => `${names[k] || k} ${n}`).join(t('，', ', '));
    return h('div', {},
      h('p', {}, t('已脱敏（原始结果未改动）：', 'Masked (the originals are untouched): '), counts || t('没有需要替换的内容', 'nothing to replace')),
      (m.unmasked || []).length ? h('div', {}, h('p', { class: 'red' }, t('下列文件无法脱敏（厂商二进制格式或加密压缩包），已按原样保留：',
        'These files could not be masked (a vendor\'s binary format or an encrypted archive) and are kept as they are:')),
        h('ul', {}, ...m.unmasked.map((u) => h('li', {}, h('code', {}, u.file), ' ', h('span', { class: 'muted' }, u.why))))) : null);
  }

  let masking = false;
  async function exportMasked(picked) {
    masking = true;
    render();
    try {
      const r = await api.post('/api/results/mask', { dirs: picked.map((e) => e.dir) });
      masking = false;
      render();
      await dialog({
        title: t('脱敏副本已导出', 'Masked copies ready'),
        body: h('div', {},
          h('dl', { class: 'facts' }, h('dt', {}, t('位置', 'Folder')), h('dd', {}, h('code', { class: 'path' }, r.folder)),
            h('dt', {}, t('副本', 'Copies')), h('dd', {}, t(`${(r.paths || []).length} 个`, `${(r.paths || []).length}`))),
          maskFacts(r),
          h('p', { class: 'muted' }, t('每份副本里有“脱敏说明.txt”。厂商回复里的替代值可以用 unmask 命令换回。',
            'Each copy holds a note (脱敏说明.txt). Replacements in a vendor\'s reply can be put back with the unmask command.'))),
        actions: [
          { label: t('打开所在文件夹', 'Show in folder'), left: true, handler: async () => { await openPath('path', r.folder); return false; } },
          { label: t('关闭', 'Close'), kind: 'primary' },
        ],
      });
    } catch (err) {
      masking = false;
      render();
      showError(err);
    }
  }

  // The health report of the chosen results: it opens in a new tab, and a
  // dialog offers it as HTML and Excel files.
  let reporting = false;
  async function healthReport(picked) {
    const tab = window.open('', '_blank');
    reporting = true;
    render();
    try {
      const lang = document.documentElement.lang === 'en' ? 'en' : 'zh';
      const r = await api.post('/api/results/report', { dirs: picked.map((e) => e.dir), lang });
      const base = `/api/results/report/${r.id}`;
      if (tab) tab.location = `${base}.html`;
      reporting = false;
      render();
      const counts = Object.entries(r.verdicts || {}).map(([v, n]) => `${v} ${n}`).join(t('，', ', '));
      await dialog({
        title: t('巡检报告已生成', 'Health report ready'),
        body: h('div', {},
          h('dl', { class: 'facts' }, h('dt', {}, t('设备', 'Devices')), h('dd', {}, t(`${r.devices} 台`, `${r.devices}`)),
            h('dt', {}, t('结论', 'Verdicts')), h('dd', {}, counts)),
          (r.damaged || []).length ? h('p', { class: 'red' }, t(`有 ${r.damaged.length} 个结果无法读取，报告里已注明`,
            `${r.damaged.length} result(s) could not be read; the report says so`)) : null,
          h('p', {}, h('a', { href: `${base}.html`, target: '_blank', rel: 'noopener' }, t('在新标签页打开', 'Open in a new tab'))),
          h('p', { class: 'row' },
            h('a', { class: 'btn', href: `${base}.html?download=1`, download: `${r.name}.html` }, t('保存为 HTML', 'Save as HTML')),
            h('a', { class: 'btn', href: `${base}.xlsx`, download: `${r.name}.xlsx` }, t('保存为 Excel', 'Save as Excel')))),
        actions: [{ label: t('关闭', 'Close'), kind: 'primary' }],
      });
    } catch (err) {
      if (tab) tab.close();
      reporting = false;
      render();
      showError(err);
    }
  }

  const render = frame(() => {
    const f = customerFilter(data.entries, view.customer, (v) => { view.customer = v; render(); });
    view.customer = f.value;
    filterBox.replaceChildren(f.el);
    noticeBox.replaceChildren(loadingNotice(res, t('结果', 'results'), () => res.load({ replace: true })) || '');
    const list = shownList().sort((a, b) => String(b.collected_at || '').localeCompare(String(a.collected_at || '')));
    const picked = selectedIDs(view.selected, list, (e) => e.dir).map((dir) => list.find((e) => e.dir === dir));
    if (data.entries.length === 0) {
      body.replaceChildren(res.loaded ? empty(t('还没有收集结果', 'No results yet'),
        h('span', {}, t('收集成功的日志包保存在 ', 'Collected log packages are saved in '), h('code', { class: 'path' }, data.output_dir),
          t(' ，会显示在这里。', ' and appear here.')),
        button(t('去收集日志', 'Collect logs'), () => { location.hash = '#/collect'; }, { kind: 'primary' }),
        button(t('打开保存位置', 'Open output folder'), () => openPath('output'))) : '');
      return;
    }
    const reason = packReason(picked);
    const all = list.length > 0 && list.every((e) => view.selected.has(e.dir));
    const some = list.some((e) => view.selected.has(e.dir));
    const head = h('input', { type: 'checkbox', checked: all, indeterminate: some && !all, 'aria-label': t('全选', 'Select all'),
      onchange: () => { if (all) list.forEach((e) => view.selected.delete(e.dir)); else list.forEach((e) => view.selected.add(e.dir)); render(); } });
    const trs = keyedRows(rows, list, (e) => e.dir,
      (e) => JSON.stringify([e, view.selected.has(e.dir), document.documentElement.lang]),
      (e) => h('tr', {
        title: e.path || e.dir, class: view.selected.has(e.dir) ? 'selected' : '',
        onclick: (ev) => {
          if (ev.target.closest('button,a,input')) return;
          if (view.selected.has(e.dir)) view.selected.delete(e.dir); else view.selected.add(e.dir);
          render();
        },
      },
      h('td', {}, h('input', { type: 'checkbox', checked: view.selected.has(e.dir), 'aria-label': e.dir,
        onchange: () => { if (view.selected.has(e.dir)) view.selected.delete(e.dir); else view.selected.add(e.dir); render(); } })),
      h('td', {}, fmtTime(e.collected_at)), h('td', {}, e.mgmt_ip || ''), h('td', {}, e.vendor || ''), h('td', {}, e.model || ''),
      h('td', {}, e.serial || ''), h('td', {}, logLabel(e.log_type)), h('td', { class: 'num' }, fmtSize(e.size)),
      h('td', {}, e.problem
        ? tag(e.missing ? t(`缺 ${e.missing} 个文件`, `${e.missing} file(s) missing`) : t('有问题', 'Problem'), 'red', e.problem)
        : tag(t(`${e.file_count} 个文件`, `${e.file_count} file(s)`), 'green')),
      h('td', {}, button('', () => openPath('path', e.path || joinPath(data.output_dir, e.dir)), { small: true, iconName: 'folder', title: t('打开文件夹', 'Open folder') }))));
    const total = data.entries.reduce((s, e) => s + (e.size || 0), 0);
    body.replaceChildren(
      h('div', { class: 'selbar' }, h('span', {}, t(`已选 ${picked.length} 个`, `${picked.length} selected`),
        reason ? h('span', { class: 'red' }, t('，', '; '), reason) : null),
      button(building ? t('正在打包…', 'Packaging…') : t('生成离线上传包', 'Build offline upload package'),
        () => build(picked), { kind: 'primary', iconName: 'package', disabled: !!reason || building }),
      h('label', { class: 'check', title: t('包里放脱敏副本（地址、主机名、账号、客户名换成替代值），原始结果不变',
        'The package holds masked copies (addresses, host names, accounts, customer name replaced); the originals stay') },
        h('input', { type: 'checkbox', checked: view.masked, onchange: (e) => { view.masked = e.target.checked; render(); } }),
        t('脱敏后打包', 'Mask before packaging')),
      button(masking ? t('正在脱敏…', 'Masking…') : t('导出脱敏副本', 'Export masked copy'),
        () => exportMasked(picked), { disabled: picked.length === 0 || masking || picked.some((e) => e.problem),
          title: t('给勾选的结果各做一份脱敏副本，放在保存位置的“脱敏副本”文件夹里', 'A masked copy of each selected result, in the output folder\'s 脱敏副本 folder') }),
      button(reporting ? t('正在生成报告…', 'Making the report…') : t('巡检报告', 'Health report'),
        () => healthReport(picked), { disabled: picked.length === 0 || reporting,
          title: t('勾选结果（或按客户筛选后全选）生成巡检报告', 'Select results (or filter by customer and select all) for a health report') })),
      h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
        h('thead', {}, h('tr', {}, h('th', {}, head), ...[
          t('收集时间', 'Collected'), t('管理口 IP', 'Management IP'), t('品牌', 'Brand'), t('型号', 'Model'), t('序列号', 'Serial'),
          t('日志类型', 'Log type'), t('大小', 'Size'), t('文件', 'Files'), ''].map((x, i) => h('th', { class: i === 6 ? 'num' : '' }, x)))),
        h('tbody', {}, trs))),
      h('p', { class: 'muted foot' }, t(`共 ${data.entries.length} 个结果，${fmtSize(total)}；筛选隐藏的结果会取消选择`,
        `${data.entries.length} result(s), ${fmtSize(total)}; results hidden by the filter are deselected`),
      h('br'), t('保存位置：', 'Output folder: '), h('code', { class: 'path' }, data.output_dir)));
  });

  root.append(
    pageHead(t('结果', 'Results'), t('保存位置里已收集的日志包。选中同一客户的结果打成离线上传包，再到 Kestrovan 网站上传分析。',
      'Log packages collected in the output folder. Package results of one customer into an offline upload package, then upload it on the Kestrovan website.'),
    button(t('刷新', 'Refresh'), () => res.load({ replace: true }), { iconName: 'refresh' }),
    button(t('打开保存位置', 'Open output folder'), () => openPath('output'), { iconName: 'folder' })),
    notice('info', t('若网站暂不接受离线上传包，可解压后上传其中的日志文件。', 'If the website does not take offline upload packages yet, unzip it and upload the log files inside.')),
    h('div', { class: 'toolbar' }, search, filterBox), noticeBox, body);
  res.load();
  const off = bus.on('changed:results', () => res.load({ replace: true }));
  render();
  return off;
}

function logLabelZh(code) { return code ? (logTypes[code]?.[0] || code) : ''; }
function logLabelEn(code) { return code ? (logTypes[code]?.[1] || code) : ''; }

function joinPath(dir, rel) { return `${dir.replace(/\/+$/, '')}/${rel}`; }

// One result as the page shows it.
function flatten(e) {
  const d = e.device || {};
  const files = e.files || [];
  return {
    ...e, vendor: d.vendor, model: d.model, serial: d.serial, hostname: d.hostname, mgmt_ip: d.mgmt_ip,
    log_type: e.log?.type || '', file_count: files.length,
    missing: files.filter((f) => f.missing || f.size_ok === false).length,
  };
}
