// Tasks: choose devices, start collections and follow every task live.
import { h, api, bus, pageHead, button, empty, tag, input, select, customerFilter, matchCustomer, fmtTime,
  fmtDuration, fmtSize, frame, cachedRow, windowed, windowedRows, setChildren, confirm, showError, icon, download } from '../lib.js';
import { t, td, collator, translateVendors } from '../i18n.js';
import { store, loadTasks, collectBlockReason, collectingIDs, deviceStatus, support, logTypeLabel, credentialName, vendorModel } from '../store.js';
import { loadingNotice } from '../loading.js';
import { selectedIDs } from '../selection.js';
import { startCollect, openPath, editCredentials } from '../actions.js';

const view = { search: '', customer: '', selected: new Set(), filter: 'all' };

// Percent of the whole bar per stage (probe, trigger, generation, download,
// verification).
const RANGES = [[0, 0], [2, 8], [8, 15], [15, 75], [75, 95], [95, 99], [100, 100]];

export function progressOf(task) {
  if (task.state === 'done') return { value: 100, indeterminate: false };
  const [lo, hi] = RANGES[Math.min(Math.max(task.stage_index || 0, 0), 6)];
  let value = task.percent >= 0 ? lo + ((hi - lo) * task.percent) / 100 : lo;
  if (task.state === 'running') value = Math.max(value, 2);
  return { value, indeterminate: task.state === 'running' && (task.stage_index || 0) === 3 && !(task.percent >= 0) };
}

function stateTag(task) {
  switch (task.state) {
    case 'queued': return tag(t('排队中', 'Queued'), 'gray');
    case 'running': return tag(t('收集中', 'Collecting'), 'blue');
    case 'done': return tag(t('完成', 'Done'), 'green');
    case 'failed': return tag(task.kind ? td(task.kind) : t('失败', 'Failed'), 'red');
    default: return tag(t('已取消', 'Canceled'), 'gray');
  }
}

function credentialsButton(d) {
  return button(d.credential_id ? t('修改凭据模板', 'Edit template') : t('修改设备凭据', 'Edit credentials'),
    () => editCredentials(d.id), { small: true, iconName: 'key' });
}

export function mount(root) {
  const pickerRows = new Map();
  const taskRows = new Map();
  const search = input({ type: 'search', placeholder: t('搜索客户、地址、型号、序列号…', 'Search customer, address, model, serial…'),
    value: view.search, oninput: (e) => { view.search = e.target.value; render(); } });
  const filterBox = h('span');
  const counters = h('div', { class: 'counters' });
  const tasksCard = h('section', { class: 'card', id: 'tasks-card' });
  const pickerCard = h('section', { class: 'card', id: 'picker-card' });
  const area = h('div');
  const pickerHead = h('thead');
  const pickerBody = h('tbody');
  const pickerWrap = h('div', { class: 'table-wrap' }, h('table', { class: 'table', id: 'picker' }, pickerHead, pickerBody));
  let drawPicker = () => {};
  // The cards' parts are built again only when what they show changes; their
  // handlers read the current figures from `figures` and `pick`.
  const parts = new Map();
  const part = (key, sig, build) => cachedRow(parts, key, sig, build);
  const figures = { active: 0, finished: 0 };
  const pick = { all: false, selectable: [], ids: [] };

  // The library by customer and address, sorted again only when the list or
  // the language changes.
  let sorted = { devices: null, lang: '', list: [] };
  const pickerList = () => {
    const lang = document.documentElement.lang;
    if (sorted.devices !== store.devices || sorted.lang !== lang) {
      const cmp = collator().compare;
      sorted = { devices: store.devices, lang, list: [...store.devices].sort((a, b) => cmp(a.customer || '', b.customer || '') || cmp(a.mgmt_ip || '', b.mgmt_ip || '')) };
    }
    const q = view.search.trim().toLowerCase();
    return sorted.list.filter((d) => matchCustomer(view.customer, d.customer))
      .filter((d) => !q || [d.customer, d.mgmt_ip, d.vendor, d.model, d.serial, d.hostname].some((v) => String(v || '').toLowerCase().includes(q)));
  };

  function renderPicker(collecting) {
    const customers = [...new Set(store.devices.map((d) => d.customer || ''))].sort().join('\n');
    const f = part('customers', JSON.stringify([customers, view.customer, document.documentElement.lang]),
      () => customerFilter(store.devices, view.customer, (v) => { view.customer = v; render(); }));
    view.customer = f.value;
    setChildren(filterBox, [f.el]);
    if (store.devices.length === 0) {
      pickerCard.replaceChildren(h('h2', {}, t('选择设备', 'Choose devices')),
        loadingNotice(store.loading.devices, t('设备', 'devices'), () => store.loading.devices.load({ replace: true })) || '',
        store.loading.devices.loaded ? empty(t('还没有设备', 'No devices yet'),
          t('先在“设备”页添加设备，填写管理口 IP 和账号。', 'Add devices on the Devices page first, with their management IP and account.'),
          button(t('去添加设备', 'Add devices'), () => { location.hash = '#/devices'; }, { kind: 'primary' })) : '');
      return;
    }
    const list = pickerList();
    const blocked = new Map(list.map((d) => [d.id, collectBlockReason(d, collecting)]));
    const selectable = list.filter((d) => !blocked.get(d.id));
    const ids = selectedIDs(view.selected, selectable);
    const all = selectable.length > 0 && selectable.every((d) => view.selected.has(d.id));
    Object.assign(pick, { all, selectable, ids });
    const context = `${store.credentials.length}|${document.documentElement.lang}`;
    const rowFor = (d) => cachedRow(pickerRows, d.id,
      `${JSON.stringify(d)}|${blocked.get(d.id)}|${view.selected.has(d.id)}|${collecting.has(d.id)}|${context}`,
      () => {
        const reason = blocked.get(d.id);
        const st = deviceStatus(d, collecting);
        const sup = support(d);
        const cred = d.credential_id ? (credentialName(d.credential_id) || t('凭据模板', 'Template'))
          : d.user ? (d.has_password ? d.user : t(`${d.user}（未填密码）`, `${d.user} (no password)`)) : t('未填', 'Not set');
        const incomplete = !d.credential_id && (!d.user || !d.has_password);
        const toggle = () => { if (reason) return; if (view.selected.has(d.id)) view.selected.delete(d.id); else view.selected.add(d.id); render(); };
        return h('tr', { class: [reason ? 'disabled' : '', view.selected.has(d.id) ? 'selected' : ''].join(' '), title: reason || null,
          dataset: { id: d.id }, onclick: (e) => { if (!e.target.closest('button,a,input')) toggle(); } },
        h('td', {}, h('input', { type: 'checkbox', checked: view.selected.has(d.id), disabled: !!reason, 'aria-label': d.mgmt_ip, onchange: toggle })),
        h('td', {}, h('div', { class: 'strong' }, d.customer || ''), d.mgmt_ip || ''),
        h('td', {}, d.vendor || ''), h('td', {}, d.model || ''), h('td', {}, d.serial || ''),
        h('td', { class: incomplete ? 'red' : '' }, cred),
        h('td', {}, tag(st.text, st.tone)),
        h('td', {}, collecting.has(d.id) ? tag(t('收集中', 'Collecting'), 'blue')
          : d.status?.login === 'auth_failed' ? credentialsButton(d) : tag(sup.text, sup.tone, sup.reason || sup.title || null)),
        h('td', {}, d.last_collect ? fmtTime(d.last_collect.at) : ''));
      });
    if (pickerRows.size > store.devices.length + 500) {
      const live = new Set(store.devices.map((x) => x.id));
      for (const id of [...pickerRows.keys()]) if (!live.has(id)) pickerRows.delete(id);
    }
    setChildren(pickerHead, [part('pickerHead', JSON.stringify([all, ids.length > 0, selectable.length === 0, document.documentElement.lang]), () => {
      const box = h('input', { type: 'checkbox', checked: all, indeterminate: ids.length > 0 && !all, 'aria-label': t('全选', 'Select all'),
        disabled: selectable.length === 0,
        onchange: () => { for (const d of pick.selectable) { if (pick.all) view.selected.delete(d.id); else view.selected.add(d.id); } render(); } });
      return h('tr', {}, h('th', {}, box), ...[t('地址', 'Address'), t('品牌', 'Brand'), t('型号', 'Model'), t('序列号', 'Serial'),
        t('账号', 'Account'), t('连通', 'Reachability'), t('一键收集', 'One-click'), t('最后收集', 'Last collected')].map((x) => h('th', {}, x)));
    })]);
    drawPicker = () => windowed(pickerBody, document.getElementById('main'), list.length, 9, (start, end) => list.slice(start, end).map(rowFor));
    const supSrv = translateVendors(store.state?.supported || '');
    const supNet = translateVendors(store.state?.supported_net || '');
    const lang = document.documentElement.lang;
    const top = part('pickerTop', JSON.stringify([ids.length, lang]), () => h('div', { class: 'card-head' }, h('h2', {}, t('选择设备', 'Choose devices')),
      h('div', { class: 'row' }, button(t(`开始收集${ids.length ? `（${ids.length}）` : ''}`, `Start collection${ids.length ? ` (${ids.length})` : ''}`), async () => {
        const started = await startCollect(pick.ids);
        for (const task of started) view.selected.delete(task.device_id);
        render();
      }, { kind: 'primary', iconName: 'play', disabled: ids.length === 0 }))));
    const foot = part('pickerFoot', JSON.stringify([supSrv, supNet, lang]), () => h('p', { class: 'muted foot' },
      t(`已支持一键收集：服务器 ${supSrv}，其他品牌的服务器用标准 Redfish（诊断数据和证据快照）；网络设备 ${supNet}，存储支持群晖 NAS。群晖保存巡检数据，报告交由 Kestrovan 网站生成；新驱动待真机验证。`,
        `One-click collection supports: servers ${supSrv}, and servers of other brands through standard Redfish (diagnostic data and an evidence snapshot); network devices ${supNet}; storage: Synology NAS. Synology inspection data is saved and the report is made on the Kestrovan website; new drivers await tests on real devices.`),
      h('br'), t('筛选隐藏或变为忙碌的设备会取消选择。', 'Devices hidden by the filter or busy are deselected.'), ' ',
      h('a', { href: '#/devices', class: 'link' }, t('管理设备', 'Manage devices'))));
    setChildren(pickerCard, [top, pickerWrap, foot]);
    drawPicker();
  }

  function taskRow(task, d, now) {
    const p = progressOf(task);
    const bar = h('div', { class: `progress ${task.state}${p.indeterminate ? ' indeterminate' : ''}` },
      h('div', { class: 'bar', style: { width: `${p.indeterminate ? 30 : p.value}%` } }));
    const label = task.state === 'queued' || task.state === 'running'
      ? `${td(task.stage) || ''}${task.percent >= 0 ? ` ${task.percent}%` : ''}`
      : task.state === 'done' ? t('完成', 'Done') : t(`停在“${task.stage}”`, `Stopped at "${td(task.stage)}"`);
    let details;
    const r = task.result;
    if (task.state === 'done' && r) {
      details = h('div', {}, h('div', {}, logTypeLabel(r.log_type)), h('div', { class: 'muted' }, `${r.file} · ${fmtSize(r.size)}`),
        task.message && task.message !== '已保存' ? h('div', { class: 'muted' }, td(task.message)) : null);
    } else if (task.state === 'failed' && task.hint) {
      details = h('div', {}, h('div', { class: 'hint-line' }, icon('info'), td(task.hint)),
        h('details', {}, h('summary', {}, t('详细信息', 'Details')), h('div', { class: 'muted' }, task.error || td(task.message))));
    } else if (task.state === 'failed') {
      details = h('div', {}, task.error || td(task.message));
    } else {
      details = h('div', { class: task.state === 'canceled' ? 'muted' : '' }, td(task.message));
    }
    const started = task.started_at || task.created_at;
    const elapsed = task.started_at ? fmtDuration(new Date(task.finished_at || now) - new Date(task.started_at)) : '';
    const actions = [];
    if (task.state === 'queued' || task.state === 'running') {
      actions.push(button(t('取消', 'Cancel'), async () => {
        try { await api.post(`/api/tasks/${encodeURIComponent(task.id)}/cancel`); } catch (err) { showError(err); }
      }, { small: true, title: t('只停止本机等待；设备上已开始生成的日志包会继续完成', 'Only stops waiting here; a package the device has started still completes') }));
    } else if (task.state === 'done' && r) {
      actions.push(button(t('打开', 'Open'), () => openPath('path', r.path), { small: true, iconName: 'folder' }));
    } else if (d && d.status?.login === 'auth_failed') {
      actions.push(credentialsButton(d));
    } else {
      const reason = collectBlockReason(d, collectingIDs());
      actions.push(button(task.state === 'failed' ? t('重试', 'Retry') : t('重新收集', 'Collect again'),
        () => startCollect([task.device_id]), { small: true, disabled: !!reason, title: reason || null }));
    }
    if (task.has_record) {
      actions.push(button(t('诊断记录', 'Record'), () => download(`/api/tasks/${encodeURIComponent(task.id)}/record`), {
        small: true, iconName: 'record',
        title: t('导出和设备的交互记录（已去掉密码、令牌和设备 IP），反馈问题时附上', 'Export the exchange with the device (without passwords, tokens and device IPs) to attach to feedback'),
      }));
    }
    return h('tr', { dataset: { task: task.id, state: task.state } },
      h('td', {}, h('div', { class: 'strong' }, task.customer || ''), task.mgmt_ip || '',
        h('div', { class: 'muted' }, [...vendorModel(task.vendor, task.model), task.serial].filter(Boolean).join(' · ') || t('型号待识别', 'Model to be identified'))),
      h('td', {}, stateTag(task)),
      h('td', {}, bar, h('div', { class: 'muted small' }, label)),
      h('td', { class: 'details' }, details),
      h('td', { class: 'nowrap' }, fmtTime(started)),
      h('td', { class: 'elapsed', dataset: { started: task.started_at || '', finished: task.finished_at || '' } }, elapsed),
      h('td', { class: 'row' }, actions));
  }

  const taskHeights = new Map();
  const tasksBody = h('tbody');
  const tasksWrap = h('div', { class: 'table-wrap' }, h('table', { class: 'table', id: 'tasks' },
    h('thead', {}, h('tr', {}, ...[t('设备', 'Device'), t('状态', 'State'), t('进度', 'Progress'), t('详情', 'Details'),
      t('开始时间', 'Started'), t('用时', 'Elapsed'), ''].map((x) => h('th', {}, x)))), tasksBody));
  let drawTasks = () => {};

  function renderTasks() {
    const tasks = store.tasks;
    const counts = { running: 0, queued: 0, done: 0, failed: 0, canceled: 0 };
    for (const x of tasks) if (x.state in counts) counts[x.state]++;
    const { running, queued, done, failed, canceled } = counts;
    setChildren(counters, part('counters', JSON.stringify([counts, document.documentElement.lang]), () => [
      h('span', { class: `counter ${running ? 'blue' : ''}` }, t('正在收集', 'Collecting'), h('b', {}, running)),
      h('span', { class: 'counter' }, t('排队中', 'Queued'), h('b', {}, queued)),
      h('span', { class: `counter ${done ? 'green' : ''}` }, t('已完成', 'Done'), h('b', {}, done)),
      h('span', { class: `counter ${failed ? 'red' : ''}` }, t('失败', 'Failed'), h('b', {}, failed)),
      h('span', { class: 'counter' }, t('已取消', 'Canceled'), h('b', {}, canceled))]));
    const shown = tasks.filter((x) => view.filter === 'all' || (view.filter === 'active' ? x.state === 'queued' || x.state === 'running' : x.state === view.filter));
    const devices = new Map(store.devices.map((d) => [d.id, d]));
    const lang = document.documentElement.lang;
    const rowFor = (i) => {
      const x = shown[i];
      const d = devices.get(x.device_id);
      return cachedRow(taskRows, x.id, JSON.stringify([x, d?.status, d?.credential_id, lang]), () => taskRow(x, d, Date.now()));
    };
    if (taskRows.size > tasks.length + 100) {
      const live = new Set(tasks.map((x) => x.id));
      for (const id of [...taskRows.keys()]) if (!live.has(id)) taskRows.delete(id);
    }
    figures.active = running + queued;
    figures.finished = tasks.length - figures.active;
    const filters = [['all', t('全部任务', 'All tasks')], ['active', t('进行中和排队', 'Running and queued')], ['failed', t('失败', 'Failed')],
      ['canceled', t('已取消', 'Canceled')], ['done', t('已完成', 'Done')]];
    const head = part('head', JSON.stringify([view.filter, figures.active === 0, figures.finished === 0, lang]), () => h('div', { class: 'card-head' },
      h('h2', {}, t('收集任务', 'Collection tasks')),
      h('div', { class: 'row' }, select(filters, view.filter, { 'aria-label': t('任务筛选', 'Task filter'), onchange: (e) => { view.filter = e.target.value; render(); } }),
        button(t('清除已结束', 'Clear finished'), async () => {
          try { await api.post('/api/tasks/clear'); await loadTasks({ replace: true }); } catch (err) { showError(err); }
        }, { small: true, disabled: figures.finished === 0, title: t('从列表里移除已结束的任务，不会删除已收集的文件', 'Removes finished tasks from the list; collected files stay') }),
        button(t('全部取消', 'Cancel all'), async () => {
          const ok = await confirm(t(`取消全部 ${figures.active} 个任务？`, `Cancel all ${figures.active} task(s)?`),
            t('只停止本机的等待和下载；设备上已开始生成的日志包会继续完成，登录会话照常退出。',
              'Only stops waiting and downloading here; packages the devices have started still complete, and sessions log out as usual.'),
            { okLabel: t('全部取消', 'Cancel all'), danger: true });
          if (!ok) return;
          try { await api.post('/api/tasks/cancel-all'); } catch (err) { showError(err); }
        }, { small: true, disabled: figures.active === 0 }))));
    const l = store.loading.tasks;
    const notice = part('notice', JSON.stringify([l.loading, l.loaded, l.error, lang]),
      () => loadingNotice(l, t('任务', 'tasks'), () => loadTasks({ replace: true })) || h('span'));
    const nothing = part('empty', JSON.stringify([l.loaded, lang]), () => (l.loaded ? empty(t('还没有收集任务', 'No collection tasks yet'),
      t('在上面勾选设备，点“开始收集”。任务列表只保留在本次运行中，收集到的文件在“结果”页。',
        'Tick devices above and press "Start collection". The task list lasts for this run; collected files are on the Results page.')) : h('span')));
    const foot = part('foot', lang, () => h('p', { class: 'muted foot' }, t('收集只读取日志，不会清除日志或重启设备。认证失败会立即停止、不重试，避免账号被锁定。',
      'Collection only reads logs; it never clears logs or restarts devices. A failed login stops at once without retrying, so the account is not locked.')));
    setChildren(tasksCard, [head, notice, tasks.length === 0 ? nothing : tasksWrap, foot]);
    const keys = shown.map((x) => x.id);
    drawTasks = () => windowedRows(tasksBody, document.getElementById('main'), keys, 7, rowFor, taskHeights);
    drawTasks();
    const wantTasksFirst = tasks.length > 0;
    if (wantTasksFirst ? area.firstChild !== tasksCard : area.firstChild !== pickerCard) {
      area.replaceChildren(...(wantTasksFirst ? [tasksCard, pickerCard] : [pickerCard, tasksCard]));
    }
  }

  const render = frame(() => {
    const collecting = collectingIDs();
    renderTasks();
    renderPicker(collecting);
  });

  root.append(
    pageHead(t('任务', 'Tasks'), t('对选中的设备一键收集日志包，每台设备的进度、结果和失败原因都显示在这里。',
      'Collect log packages from the selected devices in one action; progress, results and failure reasons of every device show here.'),
    button(t('打开保存位置', 'Open output folder'), () => openPath('output'), { iconName: 'folder' })),
    h('div', { class: 'toolbar' }, search, filterBox), counters, area);
  const offs = [bus.on('changed:tasks', render), bus.on('changed:devices', render), bus.on('changed:state', render)];
  const scroller = document.getElementById('main');
  const onScroll = frame(() => { drawTasks(); drawPicker(); });
  scroller.addEventListener('scroll', onScroll, { passive: true });
  // Only the elapsed cells of running tasks change every second.
  const timer = setInterval(() => {
    for (const cell of root.querySelectorAll('#tasks td.elapsed')) {
      if (cell.dataset.started && !cell.dataset.finished) cell.textContent = fmtDuration(Date.now() - new Date(cell.dataset.started));
    }
  }, 1000);
  render();
  return () => { offs.forEach((off) => off()); clearInterval(timer); scroller.removeEventListener('scroll', onScroll); };
}

