// A plain documents view: the workspace's documents (newest first), search, and an editor
// that opens, edits and saves one document with its revision. Errors from the core are
// shown as they come (a stale revision gives the core's conflict text).
import { withinSession } from './session.js';

const KINDS = { goal: '目标', note: '笔记', material: '资料', lesson: '课程', class: '班级', assignment: '作业' };
const STATUSES = { draft: '草稿', done: '完成' };

function element(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  node.append(...children);
  return node;
}

function options(select, labels) {
  for (const [value, label] of Object.entries(labels)) select.append(element('option', { value, textContent: label }));
}

function errorText(error) {
  return typeof error === 'string' ? error : String(error);
}

// Mounts the view into `root`. `accessId()` gives the signed-in session's accessId.
export function mountDocuments(root, core, accessId) {
  const workspace = element('select', { id: 'doc-workspace' });
  const search = element('input', { id: 'doc-search', type: 'search', placeholder: '搜索标题和正文' });
  const fresh = element('button', { id: 'doc-new', type: 'button', textContent: '新建资料' });
  const reload = element('button', { id: 'doc-reload', type: 'button', textContent: '刷新' });
  const summary = element('p', { id: 'doc-summary', className: 'muted' });
  const list = element('ul', { id: 'doc-list', className: 'doc-list' });
  const status = element('p', { id: 'doc-status', className: 'muted' });

  const title = element('input', { id: 'doc-title', placeholder: '标题' });
  const kind = element('select', { id: 'doc-kind' });
  const state = element('select', { id: 'doc-state' });
  const body = element('textarea', { id: 'doc-body', rows: 12, spellcheck: false, placeholder: 'Markdown 正文' });
  const save = element('button', { id: 'doc-save', type: 'submit', textContent: '保存' });
  const revision = element('span', { id: 'doc-revision', className: 'muted' });
  options(kind, KINDS);
  options(state, STATUSES);
  const editor = element(
    'form',
    { id: 'doc-editor', className: 'doc-editor' },
    element('div', { className: 'row' }, title, kind, state),
    body,
    element('div', { className: 'row' }, save, revision),
  );

  root.replaceChildren(
    element('h2', { textContent: '资料' }),
    element('div', { className: 'row' }, element('label', { textContent: '空间', htmlFor: 'doc-workspace' }), workspace,
      search, reload, fresh),
    summary,
    element('div', { className: 'doc-columns' }, list, editor),
    status,
  );

  let open = null; // the document being edited as last stored, or null for a new one

  // An answer for a session that has ended since is dropped: clear() has emptied the view.
  const invoke = (command, args) => withinSession(core.invoke(command, { accessId: accessId(), ...args }));
  const report = (text, isError = false) => {
    status.textContent = text;
    status.classList.toggle('error', isError);
  };

  function showList(documents) {
    list.replaceChildren(
      ...documents.map((doc) => {
        const item = element(
          'li',
          { className: open && open.id === doc.id ? 'selected' : '' },
          element('strong', { textContent: doc.title }),
          element('span', {
            className: 'muted',
            textContent: ` ${KINDS[doc.kind] ?? doc.kind} · ${STATUSES[doc.status] ?? doc.status} · 第 ${doc.revision} 版 · ${new Date(doc.updatedAt).toLocaleString()}`,
          }),
          element('div', { className: 'excerpt', textContent: doc.excerpt }),
        );
        item.addEventListener('click', () => openDocument(doc.id));
        return item;
      }),
    );
    if (documents.length === 0) list.append(element('li', { className: 'muted', textContent: '（没有资料）' }));
  }

  function edit(doc) {
    open = doc;
    title.value = doc ? doc.title : '';
    kind.value = doc ? doc.kind : 'note';
    kind.disabled = Boolean(doc); // the kind is fixed once created
    state.value = doc ? doc.status : 'draft';
    body.value = doc ? doc.body : '';
    revision.textContent = doc ? `第 ${doc.revision} 版` : '新资料';
  }

  async function refresh() {
    const query = search.value;
    try {
      if (query.trim() === '') {
        const snapshot = await invoke('workspace_snapshot', { workspaceId: workspace.value });
        summary.textContent = `共 ${snapshot.totalDocuments} 篇：` +
          Object.entries(snapshot.counts).map(([k, n]) => `${KINDS[k] ?? k} ${n}`).join('，');
        showList(snapshot.documents);
      } else {
        const found = await invoke('search_documents', { workspaceId: workspace.value, query });
        summary.textContent = `找到 ${found.length} 篇`;
        showList(found);
      }
    } catch (error) {
      report(errorText(error), true);
    }
  }

  async function openDocument(id) {
    try {
      edit(await invoke('read_document', { workspaceId: workspace.value, id }));
      report(`已打开《${open.title}》`);
      await refresh();
    } catch (error) {
      report(errorText(error), true);
    }
  }

  async function saveDocument(event) {
    event.preventDefault();
    const input = { workspaceId: workspace.value, kind: kind.value, title: title.value, body: body.value, status: state.value };
    if (open) {
      input.id = open.id;
      input.expectedRevision = open.revision;
    }
    try {
      edit(await invoke('save_document', { input }));
      report(`已保存《${open.title}》，第 ${open.revision} 版`);
      await refresh();
    } catch (error) {
      report(errorText(error), true); // the text stays in the editor
    }
  }

  async function loadWorkspaces() {
    try {
      const start = await invoke('bootstrap', {});
      const chosen = workspace.value || start.preferences?.workspaceId;
      workspace.replaceChildren(...start.workspaces.map((w) => element('option', { value: w.id, textContent: w.name })));
      if (start.workspaces.some((w) => w.id === chosen)) workspace.value = chosen;
      await refresh();
    } catch (error) {
      report(errorText(error), true);
    }
  }

  let searchTimer = null;
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(refresh, 250);
  });
  workspace.addEventListener('change', () => {
    edit(null);
    refresh();
  });
  reload.addEventListener('click', loadWorkspaces);
  fresh.addEventListener('click', () => {
    edit(null);
    report('新资料：填写后保存');
  });
  editor.addEventListener('submit', saveDocument);
  edit(null);

  // Signed out: nothing of the last account stays on screen.
  function clear() {
    clearTimeout(searchTimer);
    edit(null);
    search.value = '';
    workspace.replaceChildren();
    summary.textContent = '（登录后显示）';
    list.replaceChildren();
    report('');
  }
  clear();
  return { reload: loadWorkspaces, clear };
}
