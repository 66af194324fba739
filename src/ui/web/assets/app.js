// The shell: side bar, routing, status bar, banners, live updates.
import { h, icon, bus, notice, button, frame, openMenu, closeMenu } from './lib.js';
import { t, lang, langMode, onLang, nativeName, systemLang, siteHost, siteURL } from './i18n.js';
import { store, loadState, loadDevices, loadTasks, applyRecord } from './store.js';
import { loadingNotice } from './loading.js';
import { openSite, chooseLanguage } from './actions.js';
import { checkUpdate, showFeedback } from './extras.js';
import * as devices from './pages/devices.js';
import * as collect from './pages/collect.js';
import * as health from './pages/health.js';
import * as results from './pages/results.js';
import * as os from './pages/os.js';
import * as settings from './pages/settings.js';

const pages = [
  { id: 'devices', zh: '设备', en: 'Devices', icon: 'devices', mod: devices },
  { id: 'collect', zh: '任务', en: 'Tasks', icon: 'collect', mod: collect, badge: true },
  { id: 'health', zh: '健康与告警', en: 'Health & Alerts', icon: 'health', mod: health },
  { id: 'results', zh: '结果', en: 'Results', icon: 'results', mod: results },
  { id: 'os', zh: 'OS 巡检', en: 'OS Inspection', icon: 'os', mod: os },
  { id: 'settings', zh: '设置', en: 'Settings', icon: 'settings', mod: settings, separator: true },
];

const $ = (id) => document.getElementById(id);
let cleanup = null;
let connected = false;
let disconnectBanner = null;

function shown(p) {
  if (p.mod.available === false) return false;
  if (p.id === 'os' && store.state?.settings && store.state.settings.os_module === false) return false;
  return true;
}

function parseHash() {
  const m = location.hash.match(/^#\/([^?]*)(?:\?(.*))?$/);
  const id = m ? m[1] : '';
  const page = pages.find((p) => p.id === id) || pages[0];
  return { page, query: new URLSearchParams(m && m[2] ? m[2] : '') };
}

// --- Side bar ----------------------------------------------------------------------

function renderNav() {
  const nav = $('nav');
  nav.setAttribute('aria-label', t('主导航', 'Main navigation'));
  const { page } = parseHash();
  nav.replaceChildren(...pages.filter(shown).flatMap((p) => [
    p.separator ? h('div', { class: 'nav-sep' }) : null,
    h('a', {
      href: `#/${p.id}`, class: p.id === page.id ? 'nav-item active' : 'nav-item',
      'aria-current': p.id === page.id ? 'page' : null, dataset: { page: p.id },
    }, icon(p.icon), h('span', {}, t(p.zh, p.en)), p.badge ? h('span', { class: 'badge', id: 'badge-collect', hidden: true }) : null),
  ]).filter(Boolean));
  $('brand-sub').textContent = t('中心', 'Center');
  const analyze = $('analyze');
  analyze.href = siteURL();
  analyze.title = t(`在浏览器中打开 ${siteHost()}`, `Open ${siteHost()} in the browser`);
  analyze.replaceChildren(h('span', {}, t('开始分析日志', 'Analyze logs')), icon('open'));
  renderTools();
  updateStatus();
}

function renderTools() {
  const ver = store.state?.info?.version;
  const langLabel = langMode() === 'system'
    ? t(`跟随系统（${nativeName(lang())}）`, `System (${nativeName(lang())})`) : nativeName(langMode());
  const langBtn = h('button', {
    type: 'button', class: 'icon-btn', id: 'tool-language', title: t(`语言：${langLabel}`, `Language: ${langLabel}`),
    onclick: () => {
      if (document.querySelector('.menu')) return closeMenu();
      const sys = nativeName(systemLang());
      openMenu(langBtn, [
        { label: t(`跟随系统（${sys}）`, `System (${sys})`), checked: langMode() === 'system', onclick: () => chooseLanguage('system') },
        { label: 'English', checked: langMode() === 'en', onclick: () => chooseLanguage('en') },
        { label: '简体中文', checked: langMode() === 'zh', onclick: () => chooseLanguage('zh') },
      ], { above: true });
    },
  }, icon('language'));
  $('side-icons').replaceChildren(
    h('button', {
      type: 'button', class: 'icon-btn', id: 'tool-update', onclick: () => checkUpdate(),
      title: ver ? t(`检查更新（当前 v${ver}）`, `Check for updates (current v${ver})`) : t('检查更新', 'Check for updates'),
    }, icon('update')),
    langBtn,
    h('button', { type: 'button', class: 'icon-btn', id: 'tool-feedback', onclick: () => showFeedback(), title: t('问题反馈：提交问题或建议', 'Feedback: report a problem or suggestion') }, icon('feedback')));
}

// --- Status bar -------------------------------------------------------------------------

const updateStatus = frame(() => {
  const n = store.devices.length;
  const st = store.loading.devices;
  let text;
  if (st.error) text = st.loaded ? t(`设备 ${n} 台（数据未更新）`, `${n} device(s) (stale)`) : t('设备加载失败', 'Failed to load devices');
  else if (!st.loaded) text = t('正在加载设备…', 'Loading devices…');
  else text = n ? t(`设备 ${n} 台`, `${n} device(s)`) : t('还没有设备', 'No devices yet');
  const out = store.state?.settings?.output_dir;
  if (out) text += ` · ${t(`日志保存到 ${out}`, `Logs saved to ${out}`)}`;
  $('status').textContent = text;

  const running = store.tasks.filter((x) => x.state === 'running').length;
  const queued = store.tasks.filter((x) => x.state === 'queued').length;
  const link = $('status-tasks');
  const tip = t(`收集中 ${running} 台`, `Collecting ${running}`) + (queued ? t(`，排队 ${queued} 台`, `, queued ${queued}`) : '');
  link.hidden = running + queued === 0;
  link.textContent = tip;
  const badge = $('badge-collect');
  if (badge) {
    badge.hidden = running + queued === 0;
    badge.textContent = String(running + queued);
    badge.title = tip;
  }
});

function setConnection(up, gaveUp) {
  connected = up;
  const tagEl = $('conn');
  tagEl.className = `tag ${up ? 'green' : 'red'}`;
  tagEl.textContent = up ? t('已连接', 'Connected') : t('未连接', 'Disconnected');
  if (up) {
    disconnectBanner?.remove();
    disconnectBanner = null;
    return;
  }
  disconnectBanner?.remove();
  disconnectBanner = notice('error', gaveUp
    ? t('与本机服务的连接已断开。程序可能已经退出，请重新运行 Kestrovan中心。',
      'Disconnected from the local service. The program may have exited; please run Kestrovan Center again.')
    : t('与本机服务的连接已断开，正在重试。如果程序已经退出，请重新运行 Kestrovan中心。',
      'Disconnected from the local service; retrying. If the program has exited, run Kestrovan Center again.'));
  disconnectBanner.id = 'banner-disconnected';
  $('banners').prepend(disconnectBanner);
}

let warningsShown = false;
function showWarnings() {
  if (warningsShown || !store.state || !store.loading.state.loaded) return;
  warningsShown = true;
  for (const w of store.state.warnings || []) {
    const b = notice('warn', h('span', {}, w), ' ',
      button(t('关闭', 'Close'), () => b.remove(), { small: true }));
    $('banners').append(b);
  }
}

// --- Routing ----------------------------------------------------------------------------

function route() {
  if (cleanup) {
    try { cleanup(); } catch { /* a page's clean-up must not stop the next one */ }
    cleanup = null;
  }
  closeMenu();
  const { page, query } = parseHash();
  for (const a of document.querySelectorAll('#nav .nav-item')) {
    const on = a.dataset.page === page.id;
    a.classList.toggle('active', on);
    if (on) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  document.title = `${t(page.zh, page.en)} - ${t('Kestrovan中心', 'Kestrovan Center')}`;
  const fresh = h('div', { id: 'page', class: 'page' });
  $('page').replaceWith(fresh);
  $('main').scrollTop = 0;
  if (!store.loading.state.loaded) {
    fresh.append(loadingNotice(store.loading.state, t('应用设置', 'settings'), () => loadState({ replace: true }))
      || notice('info', t('正在加载应用设置…', 'Loading settings…')));
    return;
  }
  try {
    cleanup = page.mod.mount(fresh, query) || null;
  } catch (err) {
    fresh.replaceChildren(notice('error', t(`页面出错：${err.message}。请重新打开程序；问题持续出现请反馈给我们。`,
      `Page error: ${err.message}. Please reopen the program; if it keeps happening, send us feedback.`)));
  }
}

// --- Live updates -------------------------------------------------------------------------

function connect() {
  const es = new EventSource('/api/events');
  const parse = (e) => {
    try { return e.data ? JSON.parse(e.data) : null; } catch { return null; }
  };
  for (const name of ['hello', 'device', 'devices', 'task', 'settings']) {
    es.addEventListener(name, (e) => bus.emit(`event:${name}`, parse(e)));
  }
  es.onerror = () => setConnection(false, es.readyState === EventSource.CLOSED);
  bus.on('event:hello', () => {
    setConnection(true);
    loadState({ replace: true });
    loadDevices({ replace: true });
    loadTasks({ replace: true });
    bus.emit('changed:results');
  });
  bus.on('event:device', (d) => applyRecord('devices', d));
  bus.on('event:task', (x) => applyRecord('tasks', x));
  bus.on('event:devices', () => loadDevices({ replace: true }));
  bus.on('event:settings', () => loadState({ replace: true }));
}

function start() {
  let wasLoaded = false;
  bus.on('changed:state', () => {
    const loaded = store.loading.state.loaded;
    if (loaded && !wasLoaded) {
      wasLoaded = true;
      renderNav();
      showWarnings();
      route();
    } else if (!loaded && !store.loading.state.loading) {
      route();  // shows the load error with its retry button
    }
    renderTools();
    updateStatus();
  });
  bus.on('changed:devices', updateStatus);
  bus.on('changed:tasks', updateStatus);
  onLang(() => {
    document.documentElement.lang = lang() === 'en' ? 'en' : 'zh-CN';
    renderNav();
    setConnection(connected, false);
    if (connected) disconnectBanner?.remove();
    route();
    bus.emit('changed:lang');
  });
  window.addEventListener('hashchange', route);
  $('analyze').addEventListener('click', (e) => {
    e.preventDefault();
    openSite();
  });
  $('status-tasks').addEventListener('click', () => { location.hash = '#/collect'; });
  renderNav();
  const conn = $('conn');
  conn.className = 'tag gray';
  conn.textContent = t('连接中', 'Connecting');
  route();
  loadState();
  loadDevices();
  loadTasks();
  connect();
}

start();
