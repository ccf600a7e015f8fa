// The extensions of a cloud workspace: for now, adding an MCP server. The core stores it only
// once the server has answered a listing of its tools, so adding may take a few seconds; its
// refusal is shown under the form as it came. The signed-in session is the accessId field of
// the start-up section; the workspace is the chat view's unless one is typed here.
import { element } from './dom.js';

const core = window.__QUARVEL__;

const view = element('section', { id: 'extensions' });
const workspaceInput = element('input', { id: 'extension-workspace', autocomplete: 'off', placeholder: '云端工作空间 id' });
const nameInput = element('input', { id: 'mcp-name', autocomplete: 'off', placeholder: '例如：资料检索' });
const endpointInput = element('input', {
  id: 'mcp-endpoint', autocomplete: 'off', spellcheck: 'false', placeholder: 'https://… 或 http://127.0.0.1:端口/…',
});
const submit = element('button', { type: 'submit' }, '添加 MCP 服务');
const status = element('p', { id: 'mcp-status', class: 'extension-status', role: 'alert' });

function workspaceId() {
  const typed = workspaceInput.value.trim();
  return typed !== '' ? typed : document.getElementById('chat-workspace')?.value.trim() ?? '';
}

function report(text, isError = false) {
  status.textContent = text;
  status.classList.toggle('error', isError);
}

async function addServer(event) {
  event.preventDefault();
  const accessId = document.getElementById('access-id')?.value.trim() ?? '';
  if (workspaceId() === '') {
    report('请先填写工作空间 id', true);
    return;
  }
  const name = nameInput.value;
  submit.disabled = true;
  report('正在连接服务并读取工具清单…');
  try {
    await core.invoke('local_agent_add_mcp', { accessId, workspaceId: workspaceId(), name, endpoint: endpointInput.value });
    report(`已添加 MCP 服务“${name.trim()}”`);
    nameInput.value = '';
    endpointInput.value = '';
  } catch (error) {
    const text = typeof error === 'string' ? error : String(error);
    report(text.startsWith('AUTH_REQUIRED: ') ? '请先登录，再添加扩展。' : text, true);
  } finally {
    submit.disabled = false;
  }
}

view.append(
  element('h2', {}, '扩展'),
  element('form', { id: 'mcp-form', class: 'extension-form', onsubmit: addServer },
    element('label', { for: 'extension-workspace' }, '工作空间'), workspaceInput,
    element('label', { for: 'mcp-name' }, '服务名称'), nameInput,
    element('label', { for: 'mcp-endpoint' }, '服务地址'), endpointInput,
    element('span'), submit),
  status,
);

// After the chat view, else at the end.
const chats = document.getElementById('chats');
if (chats) chats.after(view);
else document.querySelector('main')?.append(view);
if (!core) report('未连接到 Quarvel 核心', true);
