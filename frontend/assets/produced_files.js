// The files a turn left for the user: what its tools wrote, presented or drew (found again
// by the turn and the tool operation) and the notes it saved in the chat. Each is listed
// with what a person can do with it: preview it (a picture as a picture, a text in an
// editor that saves it back over what was shown), open an Office file in its editor, or
// save a copy (or the edited draft) where they choose.
import { element, present } from './dom.js';

const producingTools = new Set(['write', 'edit', 'present_file', 'generate_image']);
const officeExtensions = new Set(['doc', 'xls', 'ppt', 'docx', 'xlsx', 'pptx']);
const pictureTypes = { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', webp: 'image/webp', gif: 'image/gif' };

function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

function baseName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

// The files a stored turn produced, once each, in the order of their events.
export function producedFiles(message) {
  const files = new Map();
  for (const tool of message.tools ?? []) {
    const result = tool?.result;
    if (tool?.status !== 'completed' || result === null || typeof result !== 'object') continue;
    if (producingTools.has(tool.name) && typeof result.path === 'string' && typeof tool.operationId === 'string') {
      files.set(tool.operationId, {
        name: baseName(result.path),
        path: result.path,
        ref: { source: 'output', turnId: message.turnId, operationId: tool.operationId },
      });
    } else if (tool.name === 'write_markdown' && typeof result.id === 'string') {
      files.set(result.id, {
        name: typeof result.name === 'string' ? result.name : result.id,
        path: typeof result.name === 'string' ? result.name : result.id,
        ref: { source: 'attachment', fileId: result.id },
      });
    }
  }
  return [...files.values()];
}

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return [...digest].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

// One produced file in the list, with its viewer below it once it is previewed.
class ProducedFile {
  // invoke(command, args) adds the session and workspace and answers { ok, value }.
  constructor({ invoke, chatId, file }) {
    this.invoke = invoke;
    this.chatId = chatId;
    this.file = file;
    this.shown = null; // { sha, text } of the text last shown in the editor
    this.viewer = element('div', { class: 'file-viewer' });
    this.status = element('span', { class: 'muted file-status', role: 'status' });
    const office = this.file.ref.source === 'output' && officeExtensions.has(extensionOf(file.name));
    this.node = element('li', { class: 'produced-file', 'data-name': file.name },
      element('div', { class: 'row' },
        element('span', { class: 'file-name', title: file.path }, file.path),
        element('button', { type: 'button', class: 'preview', onclick: () => this.preview() }, '预览'),
        office ? element('button', { type: 'button', class: 'open', onclick: () => this.open() }, '打开') : null,
        element('button', { type: 'button', class: 'export', onclick: () => this.exportCopy() }, '另存为'),
        this.status),
      this.viewer);
  }

  say(text, isError = false) {
    this.status.textContent = text.startsWith('AUTH_REQUIRED: ') ? text.slice('AUTH_REQUIRED: '.length) : text;
    this.status.classList.toggle('error', isError);
  }

  async call(command, args = {}) {
    return this.invoke(command, { chatId: this.chatId, file: this.file.ref, ...args });
  }

  async preview() {
    const answer = await this.call('local_agent_preview_file');
    if (!answer.ok) {
      this.say(answer.value, true);
      return;
    }
    const bytes = new Uint8Array(answer.value);
    const picture = pictureTypes[extensionOf(this.file.name)];
    if (picture) {
      const url = URL.createObjectURL(new Blob([bytes], { type: picture }));
      const image = element('img', { class: 'file-picture', alt: this.file.name, src: url });
      image.addEventListener('load', () => URL.revokeObjectURL(url), { once: true });
      this.shown = null;
      this.viewer.replaceChildren(image);
      this.say(`${bytes.length} 字节`);
      return;
    }
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch {
      this.shown = null;
      this.viewer.replaceChildren(element('p', { class: 'muted' }, '这个文件不是文本，可另存为后用其他程序打开。'));
      this.say(`${bytes.length} 字节`);
      return;
    }
    this.shown = { sha: await sha256Hex(bytes), text };
    this.editor = element('textarea', { class: 'file-text', rows: '8', 'aria-label': this.file.name });
    this.editor.value = text;
    this.viewer.replaceChildren(this.editor,
      element('div', { class: 'row' },
        element('button', { type: 'button', class: 'save', onclick: () => this.save() }, '保存')));
    this.say(`${bytes.length} 字节`);
  }

  // The editor's text when the user changed it: what an export saves in place of the file.
  draft() {
    if (!this.shown || !this.editor || this.editor.value === this.shown.text) return null;
    return this.editor.value;
  }

  async save() {
    if (!this.shown || !this.editor) return;
    const text = this.editor.value;
    const answer = await this.call('local_agent_save_text', { expected: this.shown.sha, text });
    if (!answer.ok) {
      this.say(answer.value, true);
      return;
    }
    this.shown = { sha: await sha256Hex(new TextEncoder().encode(text)), text };
    this.say('已保存');
  }

  async open() {
    const answer = await this.call('local_agent_edit_office');
    this.say(answer.ok ? '已在编辑器中打开' : answer.value, !answer.ok);
  }

  async exportCopy() {
    const draft = this.draft();
    const answer = await this.call('local_agent_export_artifact', draft === null ? {} : { draftText: draft });
    if (!answer.ok) this.say(answer.value, true);
    else this.say(answer.value ? '已另存' : '已取消另存');
  }
}

// The list of a stored turn's files, or null when it produced none. Viewers are kept per
// file across redraws of the chat, so an open preview survives a reload of the turns.
export function producedFilesView(message, { invoke, chatId, kept }) {
  const files = producedFiles(message);
  if (files.length === 0) return null;
  return element('ul', { class: 'produced-files' }, ...present(...files.map((file) => {
    const key = `${chatId}:${JSON.stringify(file.ref)}`;
    let item = kept.get(key);
    if (!item) {
      item = new ProducedFile({ invoke, chatId, file });
      kept.set(key, item);
    }
    return item.node;
  })));
}
