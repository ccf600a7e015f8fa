// The chat view: the local agent's chats of one cloud workspace. Lists, creates, renames
// and deletes chats, shows a chat's turns page by page and, below them, the composer that
// sends a message and shows its turn as it runs (chat_turn.js). Beside the list, the
// workspace's work folders (projects.js), one of which a new chat may use. The signed-in
// session is the accessId field of the start-up section.
import { ChatTurn } from './chat_turn.js';
import { element, present } from './dom.js';
import { producedFilesView } from './produced_files.js';
import { ProjectsPanel } from './projects.js';
import { onSessionEnd, withinSession } from './session.js';

const core = window.__QUARVEL__;

const view = element('section', { id: 'chats' });
const workspaceInput = element('input', { id: 'chat-workspace', autocomplete: 'off', placeholder: '云端工作空间 id' });
const status = element('p', { id: 'chat-status', class: 'muted', role: 'status' });
const titleInput = element('input', { id: 'chat-new-title', autocomplete: 'off', placeholder: '标题（可不填）' });
const list = element('ul', { id: 'chat-list', class: 'chat-list' });
const detail = element('div', { id: 'chat-detail', class: 'chat-detail', hidden: '' });
// The workspace's terminal permission: while on, the agent's commands run without a card.
const terminalSwitch = element('input', { id: 'terminal-permission', type: 'checkbox', disabled: '' });

let chats = [];
let opened = null; // { chat, messages, olderCursor }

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

// A refusal is shown in the status line, unless `quiet`: the caller shows it where it belongs.
// An answer for a session that has ended since never comes: the view was emptied then.
async function call(command, args, { quiet = false } = {}) {
  try {
    const reply = core.invoke(command, { accessId: accessId(), workspaceId: workspaceId(), ...args });
    return { ok: true, value: await withinSession(reply) };
  } catch (error) {
    const text = typeof error === 'string' ? error : String(error);
    if (!quiet) report(text.startsWith('AUTH_REQUIRED: ') ? '请先登录，再查看对话。' : text, true);
    return { ok: false, value: text };
  }
}

const projects = new ProjectsPanel({ invoke: (command, args) => call(command, args), report });

// The composer and running turn of each chat opened so far: a turn goes on while another
// chat is shown.
const turns = new Map();
// The produced files shown so far, with their previews, by chat and file.
const producedFiles = new Map();

function turnOf(chatId) {
  let turn = turns.get(chatId);
  if (!turn) {
    turn = new ChatTurn({
      core,
      invoke: (command, args) => call(command, args, { quiet: true }),
      chatId,
      settings: () => chats.find((chat) => chat.id === chatId)?.settings ?? null,
      onStarted: () => {
        if (opened?.chat.id === chatId) drawDetail();
      },
      onEnded: async () => {
        if (opened?.chat.id === chatId) await openChat(chatId);
      },
      // The list the agent just wrote replaces the one shown, before the turn ends.
      onTool: (event) => {
        const todos = event.result?.todos;
        if (event.name !== 'todo_write' || event.status !== 'completed' || !Array.isArray(todos)) return;
        if (opened?.chat.id === chatId) {
          opened.workState = { todos };
          drawDetail();
        }
      },
    });
    turns.set(chatId, turn);
  }
  return turn;
}

const statusNames = { running: '回答中', failed: '失败', cancelled: '已停止', unknown: '结果未知', interrupted: '已中断' };

function when(ms) {
  return new Date(ms).toLocaleString('zh-CN', { hour12: false });
}

function settingsText(settings) {
  if (!settings) return '默认设置';
  const search = settings.webSearchEnabled ? '联网搜索' : '不联网';
  return `${settings.model} · 思考 ${settings.thinkingMode} · ${search}`;
}

// Reads the list again. The status line then shows `note` in place of the count, or keeps
// what it says (a refused change's error) with `keepStatus`.
async function loadChats({ note = null, keepStatus = false } = {}) {
  if (workspaceId() === '') {
    report('请先填写工作空间 id', true);
    return;
  }
  const answer = await call('local_agent_list_chats', {});
  if (!answer.ok) return;
  chats = answer.value;
  if (!(await projects.load())) return;
  await loadTerminalPermission();
  if (!keepStatus) report(note ?? (chats.length === 0 ? '这个工作空间还没有对话' : `共 ${chats.length} 个对话`));
  drawList();
  if (opened && !chats.some((chat) => chat.id === opened.chat.id)) closeChat();
}

async function loadTerminalPermission() {
  const answer = await call('local_agent_terminal_permission', {});
  terminalSwitch.disabled = !answer.ok;
  if (answer.ok) terminalSwitch.checked = answer.value === true;
}

async function setTerminalPermission() {
  const enabled = terminalSwitch.checked;
  terminalSwitch.disabled = true;
  const answer = await call('local_agent_set_terminal_permission', { enabled });
  if (answer.ok) report(enabled ? '本机命令将直接运行，不再逐条确认' : '本机命令运行前会先请你确认');
  await loadTerminalPermission();
}
terminalSwitch.addEventListener('change', setTerminalPermission);

async function createChat(event) {
  event.preventDefault();
  const title = titleInput.value.trim();
  const projectId = projects.chosen();
  const answer = await call('local_agent_create_chat', {
    ...(title === '' ? {} : { title }),
    ...(projectId === null ? {} : { projectId }),
  });
  if (!answer.ok) return;
  titleInput.value = '';
  await loadChats();
  await openChat(answer.value.id);
}

function startRename(chat, item) {
  const input = element('input', { class: 'rename', value: chat.title, 'aria-label': '新标题' });
  const save = async (event) => {
    event.preventDefault();
    const answer = await call('local_agent_rename_chat', {
      chatId: chat.id,
      title: input.value,
      expectedRevision: chat.revision,
    });
    await loadChats(answer.ok ? { note: `已重命名为“${answer.value.title}”` } : { keepStatus: true });
    if (answer.ok && opened?.chat.id === chat.id) await openChat(chat.id);
  };
  item.replaceChildren(
    element('form', { class: 'row', onsubmit: save }, input, element('button', { type: 'submit' }, '保存'),
      element('button', { type: 'button', onclick: drawList }, '取消')),
  );
  input.focus();
}

async function deleteChat(chat) {
  if (!(await window.confirm(`删除对话“${chat.title}”及其全部消息？`))) return;
  const answer = await call('local_agent_delete_chat', { chatId: chat.id, expectedRevision: chat.revision });
  await loadChats(answer.ok ? { note: `已删除“${chat.title}”` } : { keepStatus: true });
}

function drawList() {
  list.replaceChildren(
    ...chats.map((chat) => {
      const item = element('li', { class: opened?.chat.id === chat.id ? 'chat current' : 'chat' });
      item.append(...present(
        element('button', { type: 'button', class: 'link', onclick: () => openChat(chat.id) }, chat.title),
        element('span', { class: 'muted' }, ` 修订 ${chat.revision} · ${when(chat.updatedAt)}`),
        chat.activeTurnId ? element('span', { class: 'badge' }, '回答中') : null,
        element('span', { class: 'actions' },
          element('button', { type: 'button', onclick: () => startRename(chat, item) }, '重命名'),
          element('button', { type: 'button', onclick: () => deleteChat(chat) }, '删除')),
      ));
      return item;
    }),
  );
}

// `turn`: the chat's composer, which saves copies of the message's files.
function messageView(message, turn) {
  const assistant = message.role === 'assistant';
  const state = assistant && message.status !== 'completed'
    ? element('span', { class: 'badge' }, statusNames[message.status] ?? message.status)
    : null;
  const files = turn.filesView(message.attachments);
  // One line per tool operation, at its latest step.
  const steps = new Map();
  message.tools.forEach((tool, index) => steps.set(tool.operationId ?? `#${index}`, tool));
  const tools = steps.size > 0
    ? element('ul', { class: 'tools' }, ...[...steps.values()].map((tool) => turn.toolItem(tool)))
    : null;
  const produced = assistant && opened
    ? producedFilesView(message, {
      invoke: (command, args) => call(command, args, { quiet: true }),
      chatId: opened.chat.id,
      kept: producedFiles,
    })
    : null;
  return element('article', { class: `message ${message.role}` },
    element('header', {}, element('strong', {}, assistant ? '智能体' : '你'), ' ',
      element('span', { class: 'muted' }, when(message.createdAt)), ' ', state),
    element('div', { class: 'content' }, message.content),
    files, tools, produced,
    message.error ? element('p', { class: 'error' }, message.error) : null);
}

const todoMarks = { completed: '✓', in_progress: '▶', pending: '○' };
const todoNames = { completed: '已完成', in_progress: '进行中', pending: '待办' };

// The agent's plan for the chat: one line per step, its progress marked.
function checklistView(workState) {
  const todos = Array.isArray(workState?.todos) ? workState.todos : [];
  if (todos.length === 0) return null;
  const done = todos.filter((todo) => todo.status === 'completed').length;
  return element('div', { class: 'checklist', id: 'chat-checklist' },
    element('h4', {}, `任务清单 `, element('span', { class: 'muted' }, `${done}/${todos.length}`)),
    element('ul', {}, ...todos.map((todo) => element('li', { class: `todo ${todo.status}`, title: todoNames[todo.status] ?? todo.status },
      element('span', { class: 'mark', 'aria-hidden': 'true' }, todoMarks[todo.status] ?? '?'), ' ',
      element('span', { class: 'todo-text' }, String(todo.content))))));
}

function drawDetail() {
  if (!opened) return;
  const { chat, messages, olderCursor, workState } = opened;
  detail.hidden = false;
  const older = olderCursor
    ? element('button', { type: 'button', onclick: loadOlder }, '加载更早的消息')
    : null;
  const turn = turnOf(chat.id);
  // The turn that runs now is shown live, below.
  const stored = messages.filter((message) => message.turnId !== turn.runningTurnId);
  detail.replaceChildren(...present(
    element('h3', {}, chat.title),
    element('p', { class: 'muted' },
      `${settingsText(chat.settings)}${chat.workFolder ? ` · 文件夹 ${chat.workFolder}` : ''}`),
    checklistView(workState),
    older,
    stored.length === 0 && turn.runningTurnId === null ? element('p', { class: 'muted' }, '还没有消息') : null,
    ...stored.map((message) => messageView(message, turn)),
    turn.node,
  ));
}

async function openChat(chatId) {
  const answer = await call('local_agent_get_chat', { chatId });
  if (!answer.ok) return;
  const { messages, olderCursor, workState, ...chat } = answer.value;
  opened = { chat, messages, olderCursor, workState };
  // The listed row takes what the chat says now, so a change from the list uses its revision.
  const { title, revision, updatedAt, activeTurnId, settings } = chat;
  chats = chats.map((listed) => (listed.id === chat.id ? { ...listed, title, revision, updatedAt, activeTurnId, settings } : listed));
  drawList();
  drawDetail();
}

async function loadOlder() {
  if (!opened?.olderCursor) return;
  const answer = await call('local_agent_get_chat', { chatId: opened.chat.id, beforeTurnId: opened.olderCursor });
  if (!answer.ok) return;
  opened.messages = [...answer.value.messages, ...opened.messages];
  opened.olderCursor = answer.value.olderCursor;
  drawDetail();
}

function closeChat() {
  opened = null;
  detail.hidden = true;
  detail.replaceChildren();
}

// The session ended: nothing of the account stays in the view or behind it. A turn still
// running is the core's to stop; its events and its answer no longer reach the page.
onSessionEnd(() => {
  closeChat();
  for (const turn of turns.values()) turn.dispose();
  turns.clear();
  producedFiles.clear();
  chats = [];
  list.replaceChildren();
  projects.clear();
  terminalSwitch.checked = false;
  terminalSwitch.disabled = true;
  titleInput.value = '';
  report('');
});

view.append(
  element('h2', {}, '本机对话'),
  element('form', { class: 'row', onsubmit: (event) => { event.preventDefault(); loadChats(); } },
    element('label', { for: 'chat-workspace' }, '工作空间'), workspaceInput,
    element('button', { type: 'submit' }, '读取对话'),
    element('label', { class: 'switch', for: 'terminal-permission' }, terminalSwitch, '允许智能体直接运行本机命令')),
  element('form', { class: 'row', onsubmit: createChat },
    element('label', { for: 'chat-new-title' }, '新对话'), titleInput, projects.choice,
    element('button', { type: 'submit' }, '新建')),
  status,
  element('div', { class: 'chat-columns' }, element('div', {}, projects.node, list), detail),
);

// A scheduled prompt of this workspace has been answered: its chat has a new turn, so the list
// is read again, and the chat too when it is the one shown. Not once signed out: the chat is
// the last account's.
async function scheduledRunEnded({ payload }) {
  if (!payload || payload.workspaceId !== workspaceId() || workspaceId() === '' || accessId() === '') return;
  await loadChats({ keepStatus: true });
  if (opened?.chat.id === payload.chatId) await openChat(payload.chatId);
}

// After the start-up section, or at the end when the page has none.
const startup = document.getElementById('bootstrap-form')?.closest('section');
if (startup) startup.after(view);
else document.querySelector('main')?.append(view);
if (!core) report('未连接到 Quarvel 核心', true);
else core.listen('local-agent-scheduled', scheduledRunEnded).catch((error) => report(`无法接收定时任务通知：${error}`, true));
