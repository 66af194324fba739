// The interface toolkit: element builder, icons, requests, toasts, dialogs,
// menus, formatting and table-row reuse. Nothing here touches the page until
// it is called, so the pure parts also load outside a browser.
import { t, collator, isEn } from './i18n.js';

// --- Elements ------------------------------------------------------------------

const PROPS = new Set(['value', 'disabled', 'selected', 'indeterminate', 'checked']);

export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === false || v === null || v === undefined) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k === 'style' && typeof v === 'object') Object.assign(el.style, v);
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2).toLowerCase(), v);
    else if (PROPS.has(k)) el[k] = v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === false || c === null || c === undefined) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

const SVG = 'http://www.w3.org/2000/svg';
const ICONS = {
  devices: 'M3 5h18v6H3zM3 13h18v6H3zM7 8h.01M7 16h.01',
  collect: 'M12 3v12m0 0l-4-4m4 4l4-4M4 17v3h16v-3',
  results: 'M4 4h10l6 6v10H4zM14 4v6h6',
  health: 'M3 12h4l2-5 4 10 2-5h6',
  os: 'M4 5h16v11H4zM9 20h6M12 16v4',
  settings: 'M12 9a3 3 0 100 6 3 3 0 000-6zM12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2',
  update: 'M20 12a8 8 0 11-3-6.3M20 4v5h-5',
  language: 'M4 5h8M8 3v2M6 5c0 4 3 7 6 8M10 5c0 4-3 7-6 8M13 20l4-9 4 9M14.5 17h5',
  feedback: 'M4 4h16v12H8l-4 4z',
  open: 'M14 4h6v6M20 4l-9 9M18 14v6H4V6h6',
  plus: 'M12 5v14M5 12h14',
  import: 'M12 3v12m0 0l-4-4m4 4l4-4M4 19h16',
  export: 'M12 15V3m0 0L8 7m4-4l4 4M4 19h16',
  search: 'M11 4a7 7 0 100 14 7 7 0 000-14zM20 20l-4-4',
  refresh: 'M4 12a8 8 0 0114-5.3M20 4v5h-5M20 12a8 8 0 01-14 5.3M4 20v-5h5',
  trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13',
  edit: 'M4 20h4L19 9l-4-4L4 16zM13 7l4 4',
  key: 'M8 14a4 4 0 110-8 4 4 0 010 8zM11 11l9 9M17 17l2-2M15 15l2-2',
  play: 'M7 4l13 8-13 8z',
  stop: 'M6 6h12v12H6z',
  folder: 'M3 6h6l2 2h10v11H3z',
  package: 'M3 7l9-4 9 4v10l-9 4-9-4zM3 7l9 4 9-4M12 11v10',
  info: 'M12 3a9 9 0 100 18 9 9 0 000-18zM12 11v6M12 7h.01',
  warning: 'M12 3l10 18H2zM12 10v5M12 18h.01',
  check: 'M5 12l5 5 9-10',
  close: 'M6 6l12 12M18 6L6 18',
  chevron: 'M9 6l6 6-6 6',
  scan: 'M4 8V4h4M16 4h4v4M20 16v4h-4M8 20H4v-4M4 12h16',
  identify: 'M11 4a7 7 0 100 14 7 7 0 000-14zM20 20l-4-4M11 8v3h3',
  list: 'M8 6h13M8 12h13M8 18h13M3 6h.01M3 12h.01M3 18h.01',
  record: 'M6 3h9l4 4v14H6zM9 12h7M9 16h7M9 8h3',
  upload: 'M12 15V3m0 0L8 7m4-4l4 4M4 15v5h16v-5',
  clock: 'M12 3a9 9 0 100 18 9 9 0 000-18zM12 7v5l3 3',
  shield: 'M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z',
  mail: 'M3 5h18v14H3zM3 5l9 8 9-8',
  copy: 'M8 8h12v12H8zM4 16V4h12',
};

export function icon(name) {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '24');
  svg.setAttribute('height', '24');
  svg.setAttribute('class', 'icon');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(SVG, 'path');
  path.setAttribute('d', ICONS[name] || ICONS.info);
  path.setAttribute('fill', 'none');
  path.setAttribute('stroke', 'currentColor');
  path.setAttribute('stroke-width', '1.8');
  path.setAttribute('stroke-linecap', 'round');
  path.setAttribute('stroke-linejoin', 'round');
  svg.append(path);
  return svg;
}

export function button(label, onclick, { kind = '', iconName, small, title, disabled } = {}) {
  return h('button', {
    type: 'button',
    class: ['btn', kind, small ? 'small' : ''].filter(Boolean).join(' '),
    onclick, title, disabled,
  }, iconName ? icon(iconName) : null, label);
}

export function tag(text, tone = 'gray', title) {
  return h('span', { class: `tag ${tone}`, title }, text);
}

export function notice(tone, ...children) {
  const name = { info: 'info', warn: 'warning', soon: 'clock', ok: 'check', error: 'warning' }[tone] || 'info';
  return h('div', { class: `notice ${tone}`, role: tone === 'error' ? 'alert' : 'status' }, icon(name),
    h('div', { class: 'notice-body' }, children));
}

export function empty(title, text, ...actions) {
  return h('div', { class: 'empty' }, h('div', { class: 'empty-title' }, title),
    text ? h('p', {}, text) : null, actions.length ? h('div', { class: 'row' }, actions) : null);
}

export function pageHead(title, text, ...actions) {
  return h('div', { class: 'page-head' },
    h('div', {}, h('h1', {}, title), text ? h('p', { class: 'muted' }, text) : null),
    h('div', { class: 'row actions' }, actions));
}

export function card(title, ...children) {
  return h('section', { class: 'card' }, title ? h('h2', {}, title) : null, children);
}

export function field(label, control, hint, { optionalMark } = {}) {
  return h('label', { class: 'field' },
    h('span', { class: 'field-label' }, label, optionalMark ? optional() : null),
    control, hint ? h('span', { class: 'hint' }, hint) : null);
}

export function optional() { return h('span', { class: 'optional' }, t('（可选）', ' (optional)')); }

export function input(attrs = {}) { return h('input', { type: 'text', class: 'input', ...attrs }); }

export function select(options, value, attrs = {}) {
  return h('select', { class: 'input', ...attrs },
    options.map(([v, label]) => h('option', { value: v, selected: v === value }, label)));
}

export function checkbox(label, checked, attrs = {}) {
  const box = h('input', { type: 'checkbox', checked, ...attrs });
  return { box, el: h('label', { class: 'check' }, box, h('span', {}, label)) };
}

// A list element whose children are replaced only when they differ.
// Nodes that stay keep their place: only what comes, goes or moves is
// touched, so the browser restyles no more than that.
export function setChildren(el, children) {
  const list = children.filter(Boolean);
  if (list.length === el.childNodes.length && list.every((c, i) => c === el.childNodes[i])) return;
  const keep = new Set(list);
  for (const c of [...el.childNodes]) if (!keep.has(c)) c.remove();
  let at = el.firstChild;
  for (const node of list) {
    if (node === at) at = at.nextSibling;
    else el.insertBefore(node, at);
  }
}

// Rows reused while what they show (their signature) stays the same.
export function keyedRows(cache, items, key, signature, build) {
  const seen = new Set();
  const rows = items.map((item) => {
    const k = key(item);
    seen.add(k);
    const sig = signature(item);
    const old = cache.get(k);
    if (old && old.sig === sig) return old.el;
    const el = build(item);
    cache.set(k, { sig, el });
    return el;
  });
  for (const k of [...cache.keys()]) if (!seen.has(k)) cache.delete(k);
  return rows;
}

// One row from the cache while its signature is unchanged; the cache is
// pruned by the caller.
export function cachedRow(cache, k, sig, build) {
  const old = cache.get(k);
  if (old && old.sig === sig) return old.el;
  const el = build();
  cache.set(k, { sig, el });
  return el;
}

// Runs fn once at the next animation frame, however often it is asked.
export function frame(fn) {
  let pending = false;
  return () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      fn();
    });
  };
}

// --- Customers ----------------------------------------------------------------

export const NO_CUSTOMER = '\u0000none';

export function matchCustomer(filter, customer) {
  if (!filter) return true;
  if (filter === NO_CUSTOMER) return !customer;
  return customer === filter;
}

// A drop-down of all customers of items; onchange gets the new value.
export function customerFilter(items, value, onchange) {
  const names = [...new Set(items.map((d) => d.customer).filter(Boolean))].sort(collator().compare);
  const hasNone = items.some((d) => !d.customer);
  const valid = !value || (value === NO_CUSTOMER ? hasNone : names.includes(value));
  const current = valid ? value : '';
  const options = [['', t('全部客户', 'All customers')], ...names.map((n) => [n, n])];
  if (hasNone) options.push([NO_CUSTOMER, t('（未填客户）', '(No customer)')]);
  const el = select(options, current, { onchange: (e) => onchange(e.target.value), 'aria-label': t('客户', 'Customer') });
  return { el, value: current };
}

// --- Requests ------------------------------------------------------------------

export class ApiError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

async function request(method, url, body) {
  const init = { method, headers: {} };
  if (body instanceof FormData) {
    init.body = body;
  } else if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch {
    throw new ApiError(t('与本机服务的连接已断开；如果程序已退出，请重新运行。',
      'Disconnected from the local service; if the program has exited, run it again.'), 0);
  }
  const text = await res.text();
  let data = null;
  try { data = text ? JSON.parse(text) : null; } catch { data = text; }
  if (res.status < 200 || res.status > 299) {
    const msg = data && typeof data === 'object' && data.error
      ? data.error : t(`请求失败（${res.status}）`, `Request failed (${res.status})`);
    throw new ApiError(msg, res.status);
  }
  return data;
}

export const api = {
  get: (url) => request('GET', url),
  post: (url, body = {}) => request('POST', url, body),
  upload: (url, form) => request('POST', url, form),
};

export function download(url) {
  const a = h('a', { href: url, download: '', style: { display: 'none' } });
  document.body.append(a);
  a.click();
  a.remove();
}

// --- Notifications ---------------------------------------------------------------

const handlers = new Map();
export const bus = {
  on(name, fn) {
    if (!handlers.has(name)) handlers.set(name, new Set());
    handlers.get(name).add(fn);
    return () => handlers.get(name)?.delete(fn);
  },
  emit(name, data) {
    for (const fn of [...(handlers.get(name) || [])]) fn(data);
  },
};

let toastBox = null;
export function toast(message, tone = 'info', ms = 4000) {
  if (!toastBox || !toastBox.isConnected) {
    toastBox = h('div', { class: 'toasts', popover: 'manual' });
    document.body.append(toastBox);
  }
  // Raised again on every toast, so it stays above an open dialog.
  try { toastBox.hidePopover(); toastBox.showPopover(); } catch { /* no popover support */ }
  const el = h('div', { class: `toast ${tone}`, role: tone === 'error' ? 'alert' : 'status' }, message);
  toastBox.append(el);
  setTimeout(() => {
    el.classList.add('leaving');
    setTimeout(() => el.remove(), 300);
  }, ms);
  return el;
}

export function showError(err) {
  return toast(err && err.message ? err.message : String(err), 'error', 6000);
}

// A modal dialog whose body and buttons the caller changes while it is
// open; close() removes it and runs the onClose handlers once.
export function sheet(title, { wide } = {}) {
  const dlg = h('dialog', { class: wide ? 'dialog wide' : 'dialog' });
  const body = h('div', { class: 'dialog-body' });
  const errorBox = h('div', { class: 'dialog-error', role: 'alert' });
  const actionBox = h('div', { class: 'dialog-actions' });
  let closed = false;
  const handlers = [];
  const close = () => {
    if (closed) return;
    closed = true;
    dlg.close();
    dlg.remove();
    handlers.forEach((fn) => fn());
  };
  dlg.append(
    h('div', { class: 'dialog-head' }, h('h2', {}, title),
      h('button', { type: 'button', class: 'icon-btn', title: t('关闭', 'Close'), onclick: close }, icon('close'))),
    body, errorBox, actionBox);
  dlg.addEventListener('cancel', (e) => { e.preventDefault(); close(); });
  document.body.append(dlg);
  dlg.showModal();
  return {
    dlg, body, close,
    get closed() { return closed; },
    onClose(fn) { handlers.push(fn); },
    // The message goes where the person looks: under the field it is about
    // (given as the error's field, which is focused), else above the
    // buttons; scrolled into view either way.
    error(text, field) {
      dlg.querySelectorAll('.field-error').forEach((e) => e.remove());
      errorBox.textContent = '';
      if (!text) return;
      let box = errorBox;
      if (field && dlg.contains(field)) {
        box = h('div', { class: 'dialog-error field-error', role: 'alert' });
        field.insertAdjacentElement('afterend', box);
        field.focus();
      }
      box.textContent = text;
      box.scrollIntoView({ block: 'nearest' });
    },
    actions(list) { actionBox.replaceChildren(...list.filter(Boolean)); },
  };
}

// A modal dialog; resolves with the result of the action that closed it
// (undefined when closed otherwise).
export function dialog({ title, body, actions = [], wide }) {
  return new Promise((resolve) => {
    const s = sheet(title, { wide });
    let value;
    s.onClose(() => resolve(value));
    const finish = (v) => {
      if (s.closed) return;
      value = v;
      s.close();
    };
    append(s.body, [body]);
    s.actions(actions.map((a) => {
      const b = button(a.label, async () => {
        if (!a.handler) return finish(a.value);
        b.disabled = true;
        s.error('');
        try {
          const r = await a.handler();
          if (r !== false) finish(r);
        } catch (err) {
          s.error(err && err.message ? err.message : String(err), err && err.field);
        } finally {
          b.disabled = false;
        }
      }, { kind: a.kind || '' });
      if (a.left) b.classList.add('left');
      return b;
    }));
  });
}

export async function confirm(title, text, { okLabel, danger } = {}) {
  const r = await dialog({
    title,
    body: text ? h('p', {}, text) : null,
    actions: [
      { label: t('取消', 'Cancel'), value: false },
      { label: okLabel || t('确定', 'OK'), kind: danger ? 'danger' : 'primary', handler: () => true },
    ],
  });
  return r === true;
}

// --- Menus ---------------------------------------------------------------------------

let openMenuEl = null;
export function closeMenu() {
  if (openMenuEl) {
    openMenuEl.remove();
    openMenuEl = null;
  }
}

// items: [{label, onclick, checked, disabled, separator}]
export function openMenu(anchor, items, { above } = {}) {
  closeMenu();
  const menu = h('div', { class: 'menu', role: 'menu' }, items.map((it) => it.separator
    ? h('div', { class: 'menu-sep' })
    : h('button', {
      type: 'button', role: 'menuitem', class: 'menu-item', disabled: it.disabled,
      onclick: () => { closeMenu(); it.onclick?.(); },
    }, h('span', { class: 'menu-tick' }, it.checked ? icon('check') : null), it.label)));
  document.body.append(menu);
  openMenuEl = menu;
  const r = anchor.getBoundingClientRect();
  const m = menu.getBoundingClientRect();
  let top = above || r.bottom + m.height + 8 > innerHeight ? r.top - m.height - 4 : r.bottom + 4;
  let left = r.left;
  top = Math.max(8, Math.min(top, innerHeight - m.height - 8));
  left = Math.max(8, Math.min(left, innerWidth - m.width - 8));
  menu.style.top = `${top}px`;
  menu.style.left = `${left}px`;
  const outside = (e) => { if (!menu.contains(e.target) && !anchor.contains(e.target)) closeMenu(); };
  const key = (e) => { if (e.key === 'Escape') closeMenu(); };
  setTimeout(() => {
    document.addEventListener('mousedown', outside, { once: true });
    document.addEventListener('keydown', key, { once: true });
    window.addEventListener('blur', closeMenu, { once: true });
  });
  return menu;
}

export function menuButton(label, items, opts = {}) {
  const b = button(label, () => (openMenuEl ? closeMenu() : openMenu(b, items())), { ...opts, iconName: opts.iconName || 'chevron' });
  return b;
}

// --- Formatting --------------------------------------------------------------------

const two = (n) => String(n).padStart(2, '0');

export function fmtTime(iso, withSeconds = false, now = new Date()) {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return String(iso);
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}${withSeconds ? `:${two(d.getSeconds())}` : ''}`;
  if (d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate()) {
    return `${t('今天', 'Today')} ${hm}`;
  }
  if (d.getFullYear() === now.getFullYear()) return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${hm}`;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${hm}`;
}

export function fmtDuration(ms) {
  const s = Math.max(0, Math.round((ms || 0) / 1000));
  if (s < 60) return isEn() ? `${s}s` : `${s} 秒`;
  if (s < 3600) {
    const m = Math.floor(s / 60);
    return isEn() ? `${m}m ${two(s % 60)}s` : `${m} 分 ${two(s % 60)} 秒`;
  }
  const hrs = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return isEn() ? `${hrs}h ${two(m)}m` : `${hrs} 小时 ${two(m)} 分`;
}

export function fmtSize(bytes) {
  if (bytes === null || bytes === undefined || bytes === '') return '';
  const n = Number(bytes);
  if (!Number.isFinite(n)) return '';
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${v < 100 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

// A list element that shows an empty message only after a successful load.
export function withList(state, items, build, emptyEl) {
  if (items.length === 0) return state.loaded ? emptyEl : null;
  return build(items);
}

// A row standing in for px pixels of rows not drawn; none for 0.
function spacerRow(px, colspan) {
  return px > 0 ? h('tr', { class: 'spacer', 'aria-hidden': 'true' },
    h('td', { colspan, style: { height: `${Math.round(px)}px`, padding: '0', border: '0' } })) : null;
}

// Puts into tbody only the rows near the visible part of scroller, with two
// spacer rows standing in for the others, so a list of thousands of items
// costs what a screenful costs. rowsFor(start, end) builds (or reuses) the
// rows of items start..end-1. Returns the range shown.
export function windowed(tbody, scroller, count, colspan, rowsFor) {
  const measured = Number(tbody.dataset.rowHeight) || 0;
  const rowH = measured || 48;
  const box = scroller.getBoundingClientRect();
  const top = tbody.getBoundingClientRect().top - box.top;  // tbody's top in the scroller's view
  const first = Math.floor(Math.max(0, -top) / rowH);
  const visible = Math.ceil(scroller.clientHeight / rowH);
  const start = Math.max(0, Math.min(count, first - 20));
  const end = Math.min(count, first + visible + 20);
  const rows = rowsFor(start, end);
  setChildren(tbody, [spacerRow(start * rowH, colspan), ...rows, spacerRow((count - end) * rowH, colspan)]);
  if (!measured && rows.length) {
    const hgt = rows[0].getBoundingClientRect().height;
    if (hgt > 0) tbody.dataset.rowHeight = String(Math.round(hgt));
  }
  return [start, end];
}

// windowed for rows of different heights. heights (a Map) remembers the
// measured height of every row shown so far by its key; a row not shown yet
// counts as the average of those. keys are the items' keys in order;
// rowFor(index) builds (or reuses) a row. Returns the range shown.
export function windowedRows(tbody, scroller, keys, colspan, rowFor, heights) {
  let known = 0;
  for (const v of heights.values()) known += v;
  const guess = heights.size ? known / heights.size : 48;
  const heightOf = (i) => heights.get(keys[i]) ?? guess;
  const top = Math.max(0, scroller.getBoundingClientRect().top - tbody.getBoundingClientRect().top);  // hidden above the view
  const margin = Math.max(scroller.clientHeight, 600);  // a screenful either side
  let start = 0;
  let above = 0;
  while (start < keys.length && above + heightOf(start) < top - margin) above += heightOf(start++);
  let end = start;
  let through = above;
  while (end < keys.length && through < top + 2 * margin) through += heightOf(end++);
  let below = 0;
  for (let i = end; i < keys.length; i++) below += heightOf(i);
  const rows = [];
  for (let i = start; i < end; i++) rows.push(rowFor(i));
  setChildren(tbody, [spacerRow(above, colspan), ...rows, spacerRow(below, colspan)]);
  for (let i = start; i < end; i++) {
    const hgt = rows[i - start].getBoundingClientRect().height;
    if (hgt > 0) heights.set(keys[i], hgt);
  }
  if (heights.size > keys.length * 2 + 100) {
    const live = new Set(keys);
    for (const k of [...heights.keys()]) if (!live.has(k)) heights.delete(k);
  }
  return [start, end];
}
