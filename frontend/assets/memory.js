// The memory panel: the agent's long-term memory of one cloud workspace, one topic a file.
// Lists the topics with their kind and age, opens one into the editor, saves it (new or
// replaced whole) and deletes it. The signed-in session is the accessId field of the
// start-up section.
import { element, present } from './dom.js';
import { onSessionEnd, withinSession } from './session.js';

const core = window.__QUARVEL__;

const kinds = [
  ['user', '用户画像'], ['preference', '偏好与约定'], ['learning', '学习进展'], ['project', '项目与资料'],
  ['reference', '参考信息'],
];

const view = element('section', { id: 'memory' });
const workspaceInput = element('input', { id: 'memory-workspace', autocomplete: 'off', placeholder: '云端工作空间 id' });
const status = element('p', { id: 'memory-status', class: 'muted', role: 'status' });
const directory = element('p', { id: 'memory-directory', class: 'muted' });
const list = element('ul', { id: 'memory-list', class: 'memory-list' });
const nameInput = element('input', { id: 'memory-name', autocomplete: 'off', placeholder: '小写字母、数字和连字符', maxlength: '48' });
const kindSelect = element('select', { id: 'memory-kind' },
  ...kinds.map(([kind, title]) => element('option', { value: kind }, title)));
const descriptionInput = element('input', { id: 'memory-description', autocomplete: 'off', placeholder: '一句话摘要' });
const contentInput = element('textarea', { id: 'memory-content', rows: '8', placeholder: '正文（Markdown）' });
const editorTitle = element('h3', { id: 'memory-editor-title' });
const editor = element('form', { id: 'memory-editor', class: 'memory-editor', onsubmit: (event) => { event.preventDefault(); save(); } },
  editorTitle,
  element('label', {}, '名称 ', nameInput),
  element('label', {}, '类别 ', kindSelect),
  element('label', {}, '摘要 ', descriptionInput),
  contentInput,
  element('div', { class: 'row' },
    element('button', { type: 'submit' }, '保存'),
    element('button', { type: 'button', onclick: () => edit(null) }, '新主题')));

let topics = [];

function accessId() {
  return document.getElementById('access-id')?.value.trim() ?? '';
}

function workspaceId() {
  return workspaceInput.value.trim();
}

function report(text, isError = false) {
  status.textContent = text;
  status.classList.toggle('error', isError);
}

// An answer for a session that has ended since never comes: the panel was emptied then.
async function call(command, args = {}) {
  try {
    const reply = core.invoke(command, { accessId: accessId(), workspaceId: workspaceId(), ...args });
    return { ok: true, value: await withinSession(reply) };
  } catch (error) {
    const text = typeof error === 'string' ? error : String(error);
    report(text.startsWith('AUTH_REQUIRED: ') ? '请先登录，再查看记忆。' : text, true);
    return { ok: false, value: text };
  }
}

function ageText(days) {
  return days === 0 ? '今天更新' : `${days} 天前更新`;
}

function drawList() {
  list.replaceChildren(...topics.map((topic) => element('li', { class: 'topic', 'data-name': topic.name },
    element('div', {},
      element('button', { type: 'button', class: 'link', onclick: () => open(topic.name) }, topic.name),
      element('span', { class: `badge kind-${topic.type}` }, topic.typeTitle),
      element('span', { class: 'muted age' }, ` ${ageText(topic.ageDays)}`)),
    element('p', { class: 'description' }, topic.description),
    element('span', { class: 'actions' },
      element('button', { type: 'button', onclick: () => remove(topic.name) }, '删除')))));
}

// Reads the list again; the status line then shows `note` in place of the count.
async function load(note = null) {
  if (workspaceId() === '') {
    report('请先填写工作空间 id', true);
    return;
  }
  const answer = await call('local_agent_memory_list');
  if (!answer.ok) return;
  topics = answer.value.topics;
  directory.textContent = answer.value.directory ? `保存在 ${answer.value.directory}` : '';
  report(note ?? (topics.length === 0 ? '这个工作空间还没有记忆' : `共 ${topics.length} 个主题`));
  drawList();
}

// Advances at every open and every filling of the editor: an open whose answer comes after a
// later open, a new topic or the session's end (the open that follows a save, then a click on
// another topic) fills nothing.
let editorTurn = 0;

// Fills the editor with a topic, or empties it for a new one.
function edit(topic) {
  editorTurn += 1;
  editorTitle.textContent = topic ? `编辑“${topic.name}”` : '新主题';
  nameInput.value = topic?.name ?? '';
  kindSelect.value = topic?.type ?? 'learning';
  descriptionInput.value = topic?.description ?? '';
  contentInput.value = topic?.content ?? '';
  for (const item of list.children) item.classList.toggle('current', item.dataset.name === topic?.name);
}

async function open(name) {
  const asked = ++editorTurn;
  const answer = await call('local_agent_memory_read', { name });
  if (answer.ok && asked === editorTurn) edit(answer.value);
}

async function save() {
  const name = nameInput.value.trim();
  const answer = await call('local_agent_memory_save', {
    name,
    kind: kindSelect.value,
    description: descriptionInput.value,
    content: contentInput.value,
  });
  if (!answer.ok) return;
  await load(answer.value.updated ? `已更新“${name}”` : `已保存“${name}”`);
  await open(name);
}

async function remove(name) {
  if (!(await window.confirm(`删除记忆主题“${name}”？`))) return;
  const answer = await call('local_agent_memory_delete', { name });
  if (!answer.ok) return;
  if (nameInput.value.trim() === name) edit(null);
  await load(`已删除“${name}”`);
}

view.append(...present(
  element('h2', {}, '长期记忆'),
  element('form', { class: 'row', onsubmit: (event) => { event.preventDefault(); load(); } },
    element('label', { for: 'memory-workspace' }, '工作空间'), workspaceInput,
    element('button', { type: 'submit' }, '读取记忆')),
  status,
  directory,
  element('div', { class: 'memory-columns' }, list, editor),
));
edit(null);

// The session ended: no topic, its text or the account's folder stays on screen.
onSessionEnd(() => {
  topics = [];
  list.replaceChildren();
  directory.textContent = '';
  edit(null);
  report('');
});

// After the extensions view that follows the chat view (its script runs first), else after
// the chat view, else after the start-up section, else at the end.
const before = document.getElementById('extensions') ?? document.getElementById('chats') ??
  document.getElementById('bootstrap-form')?.closest('section');
if (before) before.after(view);
else document.querySelector('main')?.append(view);
if (!core) report('未连接到 Quarvel 核心', true);
