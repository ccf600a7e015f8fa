// The extensions of a cloud workspace: its skills (the user's own, installed library skills
// and the built-in ones), the library skills it may still install, its MCP servers, and the
// forms that save a personal skill and add an MCP server. The core stores a server only once it
// has answered a listing of its tools, so adding may take a few seconds; every refusal is
// shown as it came. The signed-in session is the accessId field of the start-up section; the
// workspace is the chat view's unless one is typed here.
import { element, present } from './dom.js';
import { onSessionEnd, withinSession } from './session.js';

const core = window.__QUARVEL__;

const view = element('section', { id: 'extensions' });
const workspaceInput = element('input', { id: 'extension-workspace', autocomplete: 'off', placeholder: '云端工作空间 id' });
const listButton = element('button', { type: 'button', id: 'extensions-load', onclick: () => loadExtensions() }, '读取扩展');
const listStatus = element('p', { id: 'extensions-status', class: 'extension-status', role: 'status' });
const skillList = element('ul', { id: 'skill-list', class: 'extension-list' });
const availableList = element('ul', { id: 'library-list', class: 'extension-list' });
const serverList = element('ul', { id: 'server-list', class: 'extension-list' });
const skillView = element('article', { id: 'skill-view', class: 'skill-view', hidden: '' });

const skillName = element('input', { id: 'skill-name', autocomplete: 'off', spellcheck: 'false', placeholder: '例如：essay-review' });
const skillDescription = element('input', { id: 'skill-description', autocomplete: 'off', placeholder: '一句话说明何时使用' });
const skillInstructions = element('textarea', { id: 'skill-instructions', rows: '5', placeholder: 'Markdown 步骤' });
const skillSubmit = element('button', { type: 'submit' }, '保存个人技能');
const skillStatus = element('p', { id: 'skill-status', class: 'extension-status', role: 'alert' });

const nameInput = element('input', { id: 'mcp-name', autocomplete: 'off', placeholder: '例如：资料检索' });
const endpointInput = element('input', {
  id: 'mcp-endpoint', autocomplete: 'off', spellcheck: 'false', placeholder: 'https://… 或 http://127.0.0.1:端口/…',
});
const submit = element('button', { type: 'submit' }, '添加 MCP 服务');
const status = element('p', { id: 'mcp-status', class: 'extension-status', role: 'alert' });

const sourceNames = { builtin: '内置', library: '资料库' };

function workspaceId() {
  const typed = workspaceInput.value.trim();
  return typed !== '' ? typed : document.getElementById('chat-workspace')?.value.trim() ?? '';
}

function say(line, text, isError = false) {
  line.textContent = text;
  line.classList.toggle('error', isError);
}

function report(text, isError = false) {
  say(status, text, isError);
}

// The command's answer as { ok, value }; a refusal's text as it came, but a missing session
// in words for the user. An answer for a session that has ended since never comes: the view
// was emptied then.
async function call(command, args) {
  try {
    const accessId = document.getElementById('access-id')?.value.trim() ?? '';
    const reply = core.invoke(command, { accessId, workspaceId: workspaceId(), ...args });
    return { ok: true, value: await withinSession(reply) };
  } catch (error) {
    const text = typeof error === 'string' ? error : String(error);
    return { ok: false, value: text.startsWith('AUTH_REQUIRED: ') ? '请先登录，再管理扩展。' : text };
  }
}

async function loadExtensions(note = null) {
  if (workspaceId() === '') {
    say(listStatus, '请先填写工作空间 id', true);
    return;
  }
  const answer = await call('local_agent_extensions', {});
  if (!answer.ok) {
    say(listStatus, answer.value, true);
    return;
  }
  const { skills, available, servers } = answer.value;
  const own = skills.filter((skill) => skill.source !== 'builtin').length;
  say(listStatus, note ?? `${own} 个个人技能，${servers.length} 个 MCP 服务，${available.length} 个资料库技能可安装`);
  skillList.replaceChildren(...skills.map(skillItem));
  availableList.replaceChildren(...(available.length === 0
    ? [element('li', { class: 'muted' }, '资料库技能都已安装')]
    : available.map(libraryItem)));
  serverList.replaceChildren(...(servers.length === 0
    ? [element('li', { class: 'muted' }, '还没有 MCP 服务')]
    : servers.map(serverItem)));
}

function skillItem(skill) {
  const builtIn = skill.source === 'builtin';
  return element('li', { class: 'extension', 'data-name': skill.name },
    element('div', {},
      element('strong', {}, skill.title ?? skill.name),
      skill.source ? element('span', { class: 'badge' }, sourceNames[skill.source] ?? skill.source) : null,
      skill.title ? element('span', { class: 'muted' }, ` ${skill.name}`) : null),
    element('p', { class: 'muted' }, skill.description),
    element('span', { class: 'actions' }, ...present(
      element('button', { type: 'button', class: 'view', onclick: () => viewSkill(skill.name) }, '查看'),
      builtIn ? null : element('button', { type: 'button', class: 'remove', onclick: () => remove('skill', skill.name, skill.title ?? skill.name) }, '移除'))));
}

function libraryItem(skill) {
  const install = element('button', { type: 'button', class: 'install' }, '安装');
  install.addEventListener('click', async () => {
    install.disabled = true;
    say(listStatus, `正在下载并校验“${skill.title}”…`);
    const answer = await call('local_agent_install_skill', { name: skill.name });
    if (answer.ok) {
      await loadExtensions(`已安装“${skill.title}”`);
    } else {
      install.disabled = false;
      say(listStatus, answer.value, true);
    }
  });
  return element('li', { class: 'extension', 'data-name': skill.name },
    element('div', {}, element('strong', {}, skill.title), element('span', { class: 'muted' }, ` ${skill.name}`)),
    element('p', { class: 'muted' }, skill.description),
    element('span', { class: 'actions' }, install));
}

function serverItem(server) {
  return element('li', { class: 'extension', 'data-id': server.id },
    element('strong', {}, server.name),
    element('span', { class: 'actions' },
      element('button', { type: 'button', class: 'remove', onclick: () => remove('mcp', server.id, server.name) }, '移除')));
}

async function viewSkill(name) {
  const answer = await call('local_agent_view_skill', { name });
  if (!answer.ok) {
    say(listStatus, answer.value, true);
    return;
  }
  skillView.hidden = false;
  skillView.replaceChildren(
    element('h4', {}, answer.value.name),
    element('pre', { class: 'answer' }, answer.value.markdown),
    element('button', { type: 'button', onclick: () => { skillView.hidden = true; } }, '关闭'));
}

async function remove(kind, id, label) {
  if (!(await window.confirm(`从这个工作空间移除“${label}”？`))) return;
  const answer = await call('local_agent_remove_extension', { kind, id });
  if (answer.ok) {
    await loadExtensions(`已移除“${label}”`);
  } else {
    say(listStatus, answer.value, true);
  }
}

async function saveSkill(event) {
  event.preventDefault();
  if (workspaceId() === '') {
    say(skillStatus, '请先填写工作空间 id', true);
    return;
  }
  skillSubmit.disabled = true;
  const answer = await call('local_agent_save_skill', {
    name: skillName.value,
    description: skillDescription.value,
    instructions: skillInstructions.value,
  });
  skillSubmit.disabled = false;
  if (!answer.ok) {
    say(skillStatus, answer.value, true);
    return;
  }
  say(skillStatus, `已保存个人技能“${answer.value.name}”`);
  skillName.value = '';
  skillDescription.value = '';
  skillInstructions.value = '';
  await loadExtensions();
}

async function addServer(event) {
  event.preventDefault();
  if (workspaceId() === '') {
    report('请先填写工作空间 id', true);
    return;
  }
  const name = nameInput.value;
  submit.disabled = true;
  report('正在连接服务并读取工具清单…');
  const answer = await call('local_agent_add_mcp', { name, endpoint: endpointInput.value });
  if (answer.ok) {
    report(`已添加 MCP 服务“${name.trim()}”`);
    nameInput.value = '';
    endpointInput.value = '';
    await loadExtensions();
  } else {
    report(answer.value, true);
  }
  submit.disabled = false;
}

view.append(
  element('h2', {}, '扩展'),
  element('div', { class: 'row' },
    element('label', { for: 'extension-workspace' }, '工作空间'), workspaceInput, listButton),
  listStatus,
  element('div', { class: 'extension-columns' },
    element('div', {}, element('h3', {}, '技能'), skillList),
    element('div', {},
      element('h3', {}, '资料库'), availableList,
      element('h3', {}, 'MCP 服务'), serverList)),
  skillView,
  element('h3', {}, '保存个人技能'),
  element('form', { id: 'skill-form', class: 'extension-form', onsubmit: saveSkill },
    element('label', { for: 'skill-name' }, '名称'), skillName,
    element('label', { for: 'skill-description' }, '适用场景'), skillDescription,
    element('label', { for: 'skill-instructions' }, '步骤'), skillInstructions,
    element('span'), skillSubmit),
  skillStatus,
  element('h3', {}, '添加 MCP 服务'),
  element('form', { id: 'mcp-form', class: 'extension-form', onsubmit: addServer },
    element('label', { for: 'mcp-name' }, '服务名称'), nameInput,
    element('label', { for: 'mcp-endpoint' }, '服务地址'), endpointInput,
    element('span'), submit),
  status,
);

// The session ended: the workspace's skills and servers go, and so does what was typed for it.
onSessionEnd(() => {
  for (const list of [skillList, availableList, serverList]) list.replaceChildren();
  skillView.hidden = true;
  skillView.replaceChildren();
  for (const input of [skillName, skillDescription, skillInstructions, nameInput, endpointInput]) input.value = '';
  for (const line of [listStatus, skillStatus, status]) say(line, '');
  skillSubmit.disabled = false;
  submit.disabled = false;
});

// After the chat view, else at the end.
const chats = document.getElementById('chats');
if (chats) chats.after(view);
else document.querySelector('main')?.append(view);
if (!core) report('未连接到 Quarvel 核心', true);
