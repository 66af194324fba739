// The first page: shows the program's version and the live connection.
const status = document.getElementById('status');
const list = document.getElementById('events');

fetch('/api/info')
  .then((r) => r.json())
  .then((info) => { document.title = `Kestrovan中心 ${info.version}`; })
  .catch(() => {});

const events = new EventSource('/api/events');
events.addEventListener('hello', () => { status.textContent = '已连接'; });
events.onerror = () => { status.textContent = '连接中断，正在重新连接……'; };
for (const name of ['task', 'device', 'devices', 'settings']) {
  events.addEventListener(name, (e) => {
    const item = document.createElement('li');
    item.textContent = `${name}: ${e.data}`;
    list.append(item);
  });
}
