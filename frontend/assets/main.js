// The stand-in front-end: reports readiness, signs the user in, shows the start-up
// snapshot and offers a small console for calling any command. Errors from the core are
// shown as they come.
import { setUpAccount } from './account.js';
import { commands } from './commands.js';
import { mountDocuments } from './documents.js';
import { onSessionEnd, sessionGeneration, withinSession } from './session.js';

const core = window.__QUARVEL__;
const $ = (id) => document.getElementById(id);

function show(element, value, isError = false) {
  element.textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
  element.classList.toggle('error', isError);
}

function describe(value) {
  if (value instanceof ArrayBuffer) return `（${value.byteLength} 字节的二进制数据）`;
  return value;
}

function log(kind, value) {
  const item = document.createElement('li');
  item.textContent = `${new Date().toLocaleTimeString()} ${kind}：${JSON.stringify(value)}`;
  $('console-log').append(item);
}

async function call(command, args) {
  try {
    return { ok: true, value: describe(await core.invoke(command, args)) };
  } catch (error) {
    return { ok: false, value: typeof error === 'string' ? error : String(error) };
  }
}

// The same, for what the page shows of the account: an answer to a session that ended is dropped.
async function callWithinSession(command, args) {
  try {
    return { ok: true, value: describe(await withinSession(core.invoke(command, args))) };
  } catch (error) {
    return { ok: false, value: typeof error === 'string' ? error : String(error) };
  }
}

let account = null;

async function loadBootstrap() {
  show($('bootstrap-answer'), '正在读取…');
  const accessId = $('access-id').value;
  const answer = await callWithinSession('bootstrap', { accessId });
  show($('bootstrap-answer'), answer.value, !answer.ok);
  // The signed-in session itself was refused: the user signs in again.
  if (!answer.ok && answer.value.startsWith('AUTH_REQUIRED: ')) account?.signInAgain(accessId);
}

function parseArgs() {
  const text = $('args').value.trim();
  const args = text === '' ? {} : JSON.parse(text);
  if (args === null || typeof args !== 'object' || Array.isArray(args)) throw new Error('参数必须是 JSON 对象');
  return args;
}

async function runConsole(event) {
  event.preventDefault();
  const command = $('command').value;
  let args;
  try {
    args = parseArgs();
  } catch (error) {
    show($('console-answer'), `参数无效：${error.message}`, true);
    return;
  }
  let channel = null;
  if ($('with-channel').checked) {
    const began = sessionGeneration();
    channel = core.channel((message) => {
      if (sessionGeneration() === began) log(`通道 ${channel.id}`, message);
    });
    args[$('channel-key').value || 'channel'] = channel.id;
  }
  show($('console-answer'), '正在等待回答…');
  const answer = await callWithinSession(command, args);
  show($('console-answer'), answer.value, !answer.ok);
}

// The console's arguments, answers and messages may hold the account's data.
function clearConsole() {
  $('args').value = '{}';
  show($('console-answer'), '（尚未发送）');
  $('console-log').replaceChildren();
}

function showDroppedFiles(paths) {
  for (const path of paths) {
    const item = document.createElement('li');
    item.textContent = path;
    $('dropped-files').append(item);
  }
}

async function start() {
  if (!core) {
    show($('bridge-status'), '未连接到 Quarvel 核心：请在应用程序窗口中打开此页面。', true);
    return;
  }
  for (const name of commands) {
    const option = document.createElement('option');
    option.value = option.textContent = name;
    $('command').append(option);
  }
  $('console-form').addEventListener('submit', runConsole);
  $('bootstrap-form').addEventListener('submit', (event) => {
    event.preventDefault();
    loadBootstrap();
  });

  // The page has drawn: the core may reveal the window now.
  const ready = await call('mark_ready', { phase: 'window' });
  show($('bridge-status'), ready.ok ? '已连接核心' : `已连接核心（就绪报告未被接受：${ready.value}）`);

  // A scheduled chat names the account's chat: not logged once its session is over.
  core.listen('local-agent-scheduled', (event) => {
    if ($('access-id').value !== '') log('窗口事件', event);
  }).catch((error) => log('订阅失败', error));
  // The shell hands over dropped files as paths; the page itself is never replaced.
  core.listen('quarvel://drag-drop', (event) => showDroppedFiles(event.payload.paths))
    .catch((error) => log('订阅失败', error));
  const documents = mountDocuments($('documents'), core, () => $('access-id').value);
  $('bootstrap-form').addEventListener('submit', () => documents.reload());
  onSessionEnd(() => {
    documents.clear();
    clearConsole();
  });

  account = setUpAccount({
    call,
    onSignedIn: (accessId) => {
      $('access-id').value = accessId;
      loadBootstrap();
      documents.reload();
    },
    onSignedOut: () => {
      $('access-id').value = '';
      show($('bootstrap-answer'), '（登录后显示）');
    },
  });
  await account.start();
}

start();
