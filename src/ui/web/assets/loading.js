// Loads with sequence numbers: the newest answer wins, an error keeps the
// data of the last good load.
import { h, button, notice } from './lib.js';
import { t } from './i18n.js';

// read() fetches, apply(data) stores, changed() runs when a load starts and
// ends. load({replace}) returns the running load unless replace is set, in
// which case the older answer is discarded.
export function resource(read, apply, changed = () => {}) {
  const state = { loaded: false, loading: false, error: '' };
  let seq = 0;
  let running = null;
  state.load = ({ replace = false } = {}) => {
    if (running && !replace) return running;
    const mine = ++seq;
    state.loading = true;
    changed();
    const p = (async () => {
      try {
        const data = await read();
        if (mine !== seq) return;
        apply(data);
        state.loaded = true;
        state.error = '';
      } catch (err) {
        if (mine !== seq) return;
        state.error = (err && err.message) || t('读取失败', 'Failed to load');
      } finally {
        if (mine === seq) {
          state.loading = false;
          running = null;
          changed();
        }
      }
    })();
    running = p;
    return p;
  };
  return state;
}

export function loadingNotice(state, name, retry) {
  if (state.loading) {
    return notice('info', state.loaded
      ? t(`正在刷新${name}，当前显示上次读取的数据…`, `Refreshing ${name}; showing the last data read…`)
      : t(`正在加载${name}…`, `Loading ${name}…`));
  }
  if (state.error) {
    const text = state.loaded
      ? t(`${name}刷新失败，当前显示上次读取的数据：${state.error}`, `Failed to refresh ${name}; showing the last data read: ${state.error}`)
      : t(`${name}加载失败：${state.error}`, `Failed to load ${name}: ${state.error}`);
    return notice('error', h('span', {}, text), ' ', retry ? button(t('重试', 'Retry'), retry, { small: true }) : null);
  }
  return null;
}
