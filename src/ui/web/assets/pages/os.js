// OS Inspection: available from the command line; the interface explains how.
import { h, pageHead, notice, card } from '../lib.js';
import { t } from '../i18n.js';

export const available = false;

export function mount(root) {
  root.append(
    pageHead(t('OS 巡检', 'OS Inspection'), t('Linux 巡检已支持命令行操作，界面尚未接入。',
      'Linux inspection works from the command line; the interface does not offer it yet.')),
    notice('info', t('通过 SSH 运行内置巡检脚本并取回结果，结束后清理自身临时文件。请在命令行主动执行：',
      'Runs the built-in inspection script over SSH, fetches the result and removes its own temporary files. Run it from the command line:')),
    card(t('Linux 巡检', 'Linux inspection'),
      h('pre', { class: 'code' }, t('KestrovanCenter.exe inspect --host <主机地址> --user <系统账号> --out <保存目录>',
        'KestrovanCenter.exe inspect --host <host address> --user <system account> --out <output folder>')),
      h('p', { class: 'muted' }, t('将示例中的占位内容替换为实际参数。账号需有 root 或 sudo 权限；执行时会提示输入密码。',
        'Replace the placeholders with real values. The account needs root or sudo rights; the password is asked when it runs.'))),
    h('p', {}, h('a', { href: '#/collect', class: 'link' }, t('前往任务页', 'Go to Tasks')), ' · ',
      h('a', { href: '#/results', class: 'link' }, t('查看已保存结果', 'View saved results'))));
  return null;
}
