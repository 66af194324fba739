// Actions shared by several pages.
import { h, api, bus, toast, showError, dialog } from './lib.js';
import { t, td, siteURL, setLangMode, langMode } from './i18n.js';
import { store, collectBlockReason, collectingIDs, deviceLabel, markLangSaving, applySettings } from './store.js';

// External pages open through the program: the window runs in a browser
// profile of its own and would otherwise open them there.
export async function openLink(url) {
  try {
    await api.post('/api/open', { target: 'link', url });
  } catch (err) {
    showError(err);
  }
}

export function openSite() { return openLink(siteURL()); }

export async function openPath(target, path = '') {
  try {
    await api.post('/api/open', { target, path });
  } catch (err) {
    showError(err);
  }
}

export async function chooseLanguage(mode) {
  setLangMode(mode);
  markLangSaving(1);
  try {
    const res = await api.post('/api/settings', { language: mode === 'system' ? '' : mode });
    markLangSaving(-1);
    applySettings(res);
  } catch (err) {
    markLangSaving(-1);
    toast(t(`语言设置未能保存，下次启动仍按原设置：${err.message || err}`,
      `The language setting was not saved; the next start uses the old one: ${err.message || err}`), 'error', 6000);
  }
  return langMode();
}

export function editCredentials(id) {
  location.hash = `#/devices?edit_credentials=${encodeURIComponent(id)}`;
}

function credentialsLink(d) {
  if (!d || d.status?.login !== 'auth_failed') return null;
  const label = d.credential_id ? t(' 修改凭据模板', ' Edit credential template') : t(' 修改设备凭据', ' Edit device credentials');
  return h('a', { href: `#/devices?edit_credentials=${encodeURIComponent(d.id)}`, class: 'link' }, label);
}

export function showSkipped(skipped, startedCount, heading) {
  const title = heading || (startedCount > 0
    ? t(`${skipped.length} 台设备没有开始收集`, `${skipped.length} device(s) did not start`)
    : t('没有开始收集', 'Nothing started'));
  const rows = skipped.map((s) => {
    const d = store.devices.find((x) => x.id === s.device_id);
    return h('tr', {}, h('td', {}, s.label), h('td', {}, td(s.reason), credentialsLink(d)));
  });
  return dialog({
    title,
    body: [h('p', {}, t('下面这些设备已跳过，处理后可以再试一次：', 'These devices were skipped; fix them and try again:')),
      h('table', { class: 'table compact' }, h('tbody', {}, rows))],
    actions: [{ label: t('知道了', 'Got it'), kind: 'primary' }],
  });
}

// Starts collections for ids; returns the started tasks.
export async function startCollect(ids) {
  const collecting = collectingIDs();
  const skipped = [];
  const send = [];
  for (const id of [...new Set(ids)]) {
    const d = store.devices.find((x) => x.id === id);
    const reason = collectBlockReason(d, collecting);
    if (reason) skipped.push({ device_id: id, label: deviceLabel(d), reason });
    else send.push(id);
  }
  let started = [];
  if (send.length) {
    try {
      const res = await api.post('/api/tasks', { device_ids: send });
      started = res.started || [];
      skipped.push(...(res.skipped || []));
    } catch (err) {
      showError(err);
      return [];
    }
  }
  if (started.length) {
    toast(t(`已开始收集 ${started.length} 台设备`, `Started collecting ${started.length} device(s)`), 'ok');
    location.hash = '#/collect';
    bus.emit('started', started);
  }
  if (skipped.length) await showSkipped(skipped, started.length);
  return started;
}

