// Health & Alerts: not part of the interface yet; says where to go instead.
import { h, pageHead, notice } from '../lib.js';
import { t } from '../i18n.js';

export const available = false;

export function mount(root) {
  root.append(
    pageHead(t('健康与告警', 'Health & Alerts'), t('当前界面尚未接入健康与告警。', 'Health and alerts are not in the interface yet.')),
    notice('info', t('收集日志请到', 'To collect logs, go to '), h('a', { href: '#/collect', class: 'link' }, t('任务', 'Tasks')),
      t('页；打开文件或生成离线上传包请到', '; to open files or build an offline upload package, go to '),
      h('a', { href: '#/results', class: 'link' }, t('结果', 'Results')), t('页。', '.')));
  return null;
}
