// Two languages: every visible text is written as a Chinese/English pair.
// The mode is "system", "zh" or "en"; in system mode the browser's preferred
// languages decide.

let mode = 'system';
const listeners = new Set();

// The language the browser prefers: Chinese when its first choice, or one of
// its first two listed languages, starts with "zh"; Chinese when unknown.
export function systemLang(nav = globalThis.navigator) {
  if (!nav) return 'zh';
  const prefs = [nav.language, ...(nav.languages || []).slice(0, 2)].filter(Boolean);
  if (prefs.length === 0) return 'zh';
  return prefs.some((l) => String(l).toLowerCase().startsWith('zh')) ? 'zh' : 'en';
}

export function normaliseMode(m) {
  return m === 'zh' || m === 'en' ? m : 'system';
}

export function langMode() { return mode; }

// The browser's choice, read once: every text on a page asks for it.
let systemChoice = null;
globalThis.addEventListener?.('languagechange', () => { systemChoice = null; });

export function lang() {
  if (mode !== 'system') return mode;
  systemChoice ??= systemLang();
  return systemChoice;
}

export function isEn() { return lang() === 'en'; }

export function nativeName(l) { return l === 'en' ? 'English' : '简体中文'; }

// Sets the mode; listeners run only when the language shown changes or the
// mode itself changes.
export function setLangMode(m) {
  const next = normaliseMode(m);
  if (next === mode) return;
  mode = next;
  if (globalThis.document) document.documentElement.lang = lang() === 'en' ? 'en' : 'zh-CN';
  for (const fn of listeners) fn(lang());
}

export function onLang(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function t(zh, en) { return isEn() ? en : zh; }

// Natural-number, case- and accent-insensitive comparison in the current
// language.
let collators = {};
export function collator() {
  const l = lang();
  if (!collators[l]) {
    collators[l] = new Intl.Collator(l === 'en' ? 'en' : 'zh-CN', { numeric: true, sensitivity: 'base' });
  }
  return collators[l];
}

// The product's websites (build settings, from the program's state); the
// query marks visits that come from the program.
const sites = { zh: '', en: '' };
export function setSites(zh, en) {
  sites.zh = zh || sites.zh;
  sites.en = en || sites.en;
}
export function siteHost() { return isEn() ? sites.en : sites.zh; }
export function siteURL() { return `https://${siteHost()}/?utm_source=center&utm_medium=app`; }

const vendorNames = [
  ['群晖 NAS', 'Synology NAS'], ['超聚变', 'xFusion'], ['新华三', 'H3C'], ['华为', 'Huawei'],
  ['浪潮', 'Inspur'], ['联想', 'Lenovo'], ['思科', 'Cisco'], ['戴尔', 'Dell'],
];

export function translateVendors(text) {
  if (!isEn() || !text) return text;
  let out = String(text);
  for (const [zh, en] of vendorNames) out = out.split(zh).join(en);
  return out.split('、').join(', ');
}

const serverTexts = new Map([
  ['排队', 'Queued'], ['探测', 'Probing'], ['触发', 'Triggering'], ['设备生成中', 'Generating on device'],
  ['下载', 'Downloading'], ['校验', 'Verifying'], ['完成', 'Done'], ['未知', 'Unknown'],
  ['等待空闲的收集通道', 'Waiting for an available slot'], ['开始', 'Starting'], ['已保存', 'Saved'],
  ['已取消', 'Canceled'], ['正在取消，退出会话后结束', 'Canceling; closing session…'], ['失败', 'Failed'],
  ['未知错误', 'Unknown error'], ['网络不可达', 'Unreachable'], ['认证失败', 'Auth failed'],
  ['权限不足', 'Insufficient privileges'], ['接口不支持', 'Unsupported'], ['设备忙', 'Device busy'],
  ['超时', 'Timed out'], ['设备端任务失败', 'Device task failed'], ['需要确认', 'Confirmation needed'],
  ['主机密钥不符', 'Host key mismatch'],
  ['导出诊断记录发给开发者。', 'Export the diagnostic record and attach it to your feedback.'],
  ['检查管理口 IP、网线和防火墙，确认本机能访问设备的 HTTPS 端口。',
    'Check the management IP, cable, and firewall, and confirm this PC can reach the HTTPS port.'],
  ['检查账号和密码。为避免账号被锁定，工具不会自动重试。',
    'Check the username and password. To avoid locking the account, the tool does not retry automatically.'],
  ['换用管理员权限的账号。', 'Use an account with administrator privileges.'],
  ['该设备或固件版本不支持此操作，可尝试升级 BMC 固件，或导出诊断记录发给开发者。',
    'This device or firmware version does not support this operation. Try updating BMC firmware, or export the diagnostic record for the developers.'],
  ['设备正在执行其他任务，稍后再试。', 'The device is busy with another task. Try again later.'],
  ['设备生成日志较慢，可调大超时时间后重试。', 'Log generation took too long. Increase the timeout and try again.'],
  ['设备生成日志较慢，可在设置里调大单台超时后重试。',
    'Log generation took too long. Increase the per-device timeout in Settings and try again.'],
  ['查看设备返回的信息；如反复失败，导出诊断记录发给开发者。',
    'Check the message from the device; if it keeps failing, export the diagnostic record for the developers.'],
  ['设备端可能仍在生成，稍后可再次收集。', 'The device may still be generating the bundle; try collecting again later.'],
  ['按提示确认后重试。', 'Confirm as prompted and try again.'],
  ['服务器的 SSH 主机密钥和上次记录的不一样：可能重装过系统，也可能有人冒充这台服务器。确认无误后在设备里清除记录的主机密钥再试。',
    'The SSH host key differs from the saved key (reinstalled OS or possible impersonation). Once verified, clear the saved host key in device details and retry.'],
  ['设备不存在，可能已被删除', 'Device not found (may have been deleted)'],
  ['已在收集中', 'Already collecting'],
  ['正在检查或识别，请完成后再收集', 'Checking or identifying; wait until it finishes'],
  ['上次登录认证失败。为避免账号被锁定，请先修改账号或密码',
    'Last login failed. Update the username or password first to avoid locking the account'],
  ['存储目前支持群晖 NAS；其他存储会在后续版本支持',
    'Storage collection currently supports Synology NAS; other vendors are planned'],
  ['目前支持服务器、群晖 NAS 和网络设备的收集',
    'Collection currently supports servers, Synology NAS, and network devices'],
  ['没有选择设备', 'No devices selected'], ['任务不存在', 'Task not found'],
  ['导入预览已过期，请重新选择文件', 'Import preview expired; please select the file again'],
  ['Windows DPAPI（绑定当前 Windows 账号）', 'Windows DPAPI (bound to current Windows account)'],
  ['本机密钥文件（仅开发调试用）', 'Local key file (development only)'],
  ['已登录；这个品牌没有专用驱动，收集时用标准 Redfish（诊断数据和证据快照）',
    'Logged in; this brand has no driver of its own, so collection uses standard Redfish (diagnostic data and an evidence snapshot)'],
  ['这台 BMC 没有标准的诊断数据收集动作（CollectDiagnosticData），只保存证据快照',
    'This BMC has no standard diagnostic-data action (CollectDiagnosticData); only the evidence snapshot is saved'],
  ['BMC 正在生成诊断数据，可能需要几分钟', 'The BMC is generating its diagnostic data; this may take a few minutes'],
]);

// What cut an evidence snapshot short, one reason at a time.
function snapshotCut(text) {
  let m = text.match(/^(\d+) 个资源没有读到$/);
  if (m) return `${m[1]} resources could not be read`;
  m = text.match(/^读取的资源达到 (\d+) 个上限$/);
  if (m) return `the limit of ${m[1]} resources was reached`;
  m = text.match(/^读取的数据达到 (\d+) MiB 上限$/);
  if (m) return `the limit of ${m[1]} MiB was reached`;
  m = text.match(/^(\d+) 个日志的条目超过每个日志 (\d+) 条的上限$/);
  if (m) return `${m[1]} logs held more than ${m[2]} entries each`;
  if (text === '只读了前面的部分') return 'only their first entries were read';
  return text;
}

// Texts of the standard Redfish collection that carry a device's own words.
const standardPatterns = [
  [/^(证据快照：)?已读取 (\d+) 个资源 \/ (\d+) 条日志$/,
    (m) => `${m[1] ? 'Evidence snapshot: ' : ''}${m[2]} resources / ${m[3]} log entries read`],
  [/^读取 Redfish 证据快照（同时最多 (\d+) 个请求）$/, (m) => `Reading the Redfish evidence snapshot (at most ${m[1]} requests at once)`],
  [/^没有(.+?)的专用收集方法，已改用标准 Redfish：(.*)$/s,
    (m) => `No ${translateVendors(m[1])} method of its own on this BMC; collected through standard Redfish instead: ${m[2]}`],
  [/^诊断数据没有收集到，只保存了证据快照：(.*)$/s, (m) => `No diagnostic data; only the evidence snapshot was saved: ${m[1]}`],
  [/^证据快照不完整：(.*)（详见快照里的 snapshot\.json）$/s,
    (m) => `The evidence snapshot is incomplete: ${m[1].split('，').map(snapshotCut).join('; ')} (see snapshot.json in the snapshot)`],
  [/^没有这个品牌（制造商 (.*)）的专用驱动，用标准 Redfish 收集$/, (m) => `No driver for this brand (manufacturer ${m[1]}); collecting through standard Redfish`],
];

// Server texts in the current language (English translates what it knows).
export function td(text) {
  if (!isEn() || typeof text !== 'string') return text;
  if (serverTexts.has(text)) return serverTexts.get(text);
  if (text.startsWith('已保存 ')) return `Saved ${text.slice(4)}`;
  if (text.startsWith('已保存；')) return `Saved; ${td(text.slice(4))}`;
  for (const [re, f] of standardPatterns) {
    const hit = text.match(re);
    if (hit) return f(hit);
  }
  let m = text.match(/^暂不支持(.+?)网络设备的一键收集（已支持(.+?)）。如果品牌填错了，清空品牌后收集时会自动识别$/);
  if (m) {
    return `One-click collection is not supported for ${translateVendors(m[1])} network devices yet (supported: ${translateVendors(m[2])}). Clear the brand field to auto-detect.`;
  }
  m = text.match(/^暂不支持(.+?)的一键收集（已支持(.+?)）。如果品牌填错了，清空品牌后收集时会自动识别$/);
  if (m) {
    return `One-click collection is not supported for ${translateVendors(m[1])} yet (supported: ${translateVendors(m[2])}). Clear the brand field to auto-detect.`;
  }
  m = text.match(/^该品牌或固件暂不支持一键收集。已支持：(.+?)。可导出诊断记录发给开发者。$/);
  if (m) {
    return `This brand or firmware is not supported yet (supported: ${translateVendors(m[1])}). Export the diagnostic record and attach it to your feedback.`;
  }
  return text;
}
