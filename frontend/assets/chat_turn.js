// The composer of one chat and the turn it runs: attaches files the user picks (shown as
// chips until the message goes), sends a message with local_agent_send and shows what the turn's channel brings while it runs: the answer as it streams in
// ("delta"), the tools' steps ("tool"), a card that waits for the user ("review"), then
// "done". While the turn runs the user may add a note (steer) or stop it. When the send
// command returns, the chat is read again and the stored turn takes the live one's place.
// The "＋" menu picks, for the next message only, one MCP server and any skills of the
// workspace (its extension listing); they go with the message as its "extensions".
import { element, present } from './dom.js';

// A file's size as a chip shows it: "512 B", "3.4 KB", "1.2 MB".
export function sizeText(bytes) {
  if (!Number.isFinite(bytes) || bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// A version-4 UUID in lower case; every message and every steering note gets a fresh one.
export function newRequestId() {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export class ChatTurn {
  // invoke(command, args) adds the session and workspace to args and answers
  // { ok, value }; settings() gives the chat's current settings; onStarted() and onEnded()
  // let the chat view redraw, the latter after reading the chat again; onTool(event) sees
  // every tool event as it arrives.
  constructor({ core, invoke, chatId, settings, onStarted, onEnded, onTool = () => {} }) {
    this.core = core;
    this.invoke = invoke;
    this.chatId = chatId;
    this.settings = settings;
    this.onStarted = onStarted;
    this.onEnded = onEnded;
    this.onTool = onTool;
    this.running = null; // { requestId, channel, text, files, answer, tools: Map by operationId, review, done }
    this.attached = []; // the records of the files picked for the next message
    this.picks = { serverId: null, skillNames: [] };
    this.listing = null; // the workspace's { skills, servers } when the menu last opened

    this.input = element('textarea', { class: 'composer-text', rows: '3', placeholder: '给智能体发消息', 'aria-label': '消息' });
    this.sendButton = element('button', { type: 'submit', class: 'send' }, '发送');
    this.plusButton = element('button', {
      type: 'button', class: 'plus', title: '选择本条消息使用的扩展', 'aria-label': '扩展', 'aria-expanded': 'false',
      onclick: () => this.togglePicker(),
    }, '＋');
    this.picker = element('div', { class: 'picker', role: 'dialog', 'aria-label': '本条消息的扩展', hidden: '' });
    this.pickedLine = element('p', { class: 'muted picked' });
    this.steerInput = element('input', { class: 'steer-text', autocomplete: 'off', placeholder: '补充说明（回答中也可发送）', 'aria-label': '补充说明' });
    this.steerButton = element('button', { type: 'submit' }, '补充');
    this.stopButton = element('button', { type: 'button', class: 'stop', onclick: () => this.stop() }, '停止');
    this.attachButton = element('button', { type: 'button', class: 'attach', onclick: () => this.pick() }, '添加附件');
    this.chips = element('div', { class: 'chips' });
    this.live = element('div', { class: 'live-turn' });
    this.note = element('p', { class: 'muted turn-note', role: 'status' });
    this.node = element('div', { class: 'chat-turn' },
      this.live,
      element('div', { class: 'row attach-row' }, this.attachButton, this.chips),
      element('form', { class: 'composer', onsubmit: (event) => { event.preventDefault(); this.send(); } },
        this.input, element('div', { class: 'composer-actions' }, this.plusButton, this.sendButton)),
      this.picker,
      this.pickedLine,
      element('form', { class: 'row steer', onsubmit: (event) => { event.preventDefault(); this.steer(); } },
        this.steerInput, this.steerButton, this.stopButton),
      this.note);
    this.drawControls();
    this.drawPicks();
  }

  // A chip of an attached file: its name and size, then its buttons.
  static chip(file, ...actions) {
    return element('span', { class: 'chip', 'data-file-id': String(file.id) },
      element('span', { class: 'chip-name' }, String(file.name ?? file.id)), ' ',
      Number.isFinite(file.size) ? element('span', { class: 'muted chip-size' }, sizeText(file.size)) : null,
      ...actions);
  }

  // Saves a copy of a file of the chat where the user chooses.
  exportButton(file) {
    return element('button', { type: 'button', class: 'export', title: '保存副本', onclick: () => this.exportFile(file) }, '导出');
  }

  exportChip(file) {
    return ChatTurn.chip(file, this.exportButton(file));
  }

  // A line of the tool list; a note the agent wrote can be saved from it.
  toolItem(tool) {
    const note = tool.name === 'write_markdown' && tool.status === 'completed' && typeof tool.result?.id === 'string'
      ? tool.result : null;
    return element('li', {}, `${tool.name} · ${tool.status}`, note ? ' ' : null, note ? this.exportChip(note) : null);
  }

  // The chips of a message's files, or nothing when it has none.
  filesView(files) {
    return files.length > 0 ? element('div', { class: 'chips files' }, ...files.map((file) => this.exportChip(file))) : null;
  }

  drawChips() {
    // A picked file is in the chat already: it can be saved before it is sent.
    this.chips.replaceChildren(...this.attached.map((file) => ChatTurn.chip(file, this.exportButton(file),
      element('button', {
        type: 'button',
        class: 'chip-remove',
        'aria-label': `移除 ${file.name}`,
        onclick: () => {
          this.attached = this.attached.filter((kept) => kept !== file);
          this.drawChips();
        },
      }, '×'))));
  }

  // Adds the files chosen in the open dialog to the next message; a cancel adds nothing.
  async pick() {
    this.attachButton.disabled = true;
    const answer = await this.invoke('local_agent_pick_files', { sessionId: this.chatId });
    this.attachButton.disabled = this.running !== null;
    if (!answer.ok) {
      this.say(answer.value, true);
      return;
    }
    this.attached.push(...answer.value);
    this.say(answer.value.length === 0 ? '' : `已添加 ${answer.value.length} 个附件`);
    this.drawChips();
  }

  async exportFile(file) {
    const answer = await this.invoke('local_agent_export_file', { sessionId: this.chatId, fileId: file.id });
    if (!answer.ok) this.say(answer.value, true);
    else this.say(answer.value ? `已保存“${file.name}”的副本` : '');
  }

  // The turn that runs now, for the list of stored messages to leave out.
  get runningTurnId() {
    return this.running?.requestId ?? null;
  }

  drawControls() {
    const running = this.running !== null;
    this.sendButton.disabled = running;
    this.attachButton.disabled = running;
    this.steerInput.disabled = !running;
    this.steerButton.disabled = !running;
    this.stopButton.disabled = !running;
  }

  say(text, isError = false) {
    // A refused session says so in its own words; the marker is for the page, not the user.
    this.note.textContent = text.startsWith('AUTH_REQUIRED: ') ? text.slice('AUTH_REQUIRED: '.length) : text;
    this.note.classList.toggle('error', isError);
  }

  async send() {
    const text = this.input.value.trim();
    const files = this.attached;
    if (this.running || (text === '' && files.length === 0)) return;
    const requestId = newRequestId();
    const channel = this.core.channel((event) => this.receive(requestId, event));
    this.running = { requestId, channel, text, files, answer: '', tools: new Map(), review: null, done: false };
    const extensions = this.takePicks();
    this.input.value = '';
    this.attached = [];
    this.drawChips();
    this.say('');
    this.drawControls();
    this.drawLive();
    this.onStarted();
    const answer = await this.invoke('local_agent_send', {
      chatId: this.chatId,
      requestId,
      text,
      attachmentIds: files.map((file) => file.id),
      channel,
      settings: this.settings() ?? {},
      ...(extensions ? { extensions } : {}),
    });
    channel.close();
    // The stored turn takes the live one's place once the chat is read again; a failure
    // that kept no turn (a refused message) stays in the note.
    this.running = null;
    if (!answer.ok) {
      this.say(answer.value, true);
      // The files stay picked for another try, unless others were picked meanwhile.
      if (this.attached.length === 0) {
        this.attached = files;
        this.drawChips();
      }
    }
    this.drawControls();
    await this.onEnded();
    if (this.running === null) this.live.replaceChildren();
  }

  // The session ended and the chat view dropped this composer: a turn still running sends
  // nothing more to the page (the core stops it), and nothing picked for the next message stays.
  dispose() {
    this.running?.channel.close();
    this.running = null;
    this.attached = [];
    this.listing = null;
    this.live.replaceChildren();
  }

  // The picks for the message being sent, which the next message does not keep; null without.
  takePicks() {
    const { serverId, skillNames } = this.picks;
    this.picks = { serverId: null, skillNames: [] };
    this.closePicker();
    this.drawPicks();
    return serverId === null && skillNames.length === 0 ? null : { serverId, skillNames };
  }

  closePicker() {
    this.picker.hidden = true;
    this.plusButton.setAttribute('aria-expanded', 'false');
  }

  async togglePicker() {
    if (!this.picker.hidden) {
      this.closePicker();
      return;
    }
    const answer = await this.invoke('local_agent_extensions', {});
    if (!answer.ok) {
      this.say(answer.value, true);
      return;
    }
    this.listing = answer.value;
    // Picks that left the workspace meanwhile are dropped.
    const names = new Set(this.listing.skills.map((skill) => skill.name));
    this.picks.skillNames = this.picks.skillNames.filter((name) => names.has(name));
    if (!this.listing.servers.some((server) => server.id === this.picks.serverId)) this.picks.serverId = null;
    this.drawPicker();
    this.drawPicks();
    this.picker.hidden = false;
    this.plusButton.setAttribute('aria-expanded', 'true');
  }

  drawPicker() {
    const { skills, servers } = this.listing;
    const group = `picker-server-${this.chatId}`;
    const serverChoice = (id, label) => element('label', { class: 'choice' },
      element('input', {
        type: 'radio', name: group, value: id ?? '', ...(this.picks.serverId === id ? { checked: '' } : {}),
        onchange: () => { this.picks.serverId = id; this.drawPicks(); },
      }), ` ${label}`);
    const skillChoice = (skill) => element('label', { class: 'choice', title: skill.description },
      element('input', {
        type: 'checkbox', value: skill.name, ...(this.picks.skillNames.includes(skill.name) ? { checked: '' } : {}),
        onchange: (event) => {
          const rest = this.picks.skillNames.filter((name) => name !== skill.name);
          this.picks.skillNames = event.target.checked ? [...rest, skill.name] : rest;
          this.drawPicks();
        },
      }), ` ${skill.title ?? skill.name}`);
    this.picker.replaceChildren(
      element('h4', {}, 'MCP 服务（最多一个）'),
      servers.length === 0
        ? element('p', { class: 'muted' }, '这个工作空间还没有 MCP 服务')
        : element('div', { class: 'choices' }, serverChoice(null, '不指定'),
          ...servers.map((server) => serverChoice(server.id, server.name))),
      element('h4', {}, '技能（可多选）'),
      element('div', { class: 'choices' }, ...skills.map(skillChoice)),
      element('div', { class: 'row' },
        element('button', { type: 'button', class: 'picker-done', onclick: () => this.closePicker() }, '完成'),
        element('button', { type: 'button', onclick: () => {
          this.picks = { serverId: null, skillNames: [] };
          this.drawPicker();
          this.drawPicks();
        } }, '清除')));
  }

  // The picks under the composer, by the names the listing shows.
  drawPicks() {
    const { serverId, skillNames } = this.picks;
    const titled = (name) => this.listing?.skills.find((skill) => skill.name === name)?.title ?? name;
    const server = this.listing?.servers.find((item) => item.id === serverId)?.name ?? serverId;
    const parts = [];
    if (serverId !== null) parts.push(`MCP 服务：${server}`);
    if (skillNames.length > 0) parts.push(`技能：${skillNames.map(titled).join('、')}`);
    this.pickedLine.textContent = parts.length > 0 ? `本条消息使用 ${parts.join(' · ')}` : '';
    this.plusButton.classList.toggle('active', parts.length > 0);
  }

  receive(requestId, event) {
    const turn = this.running;
    if (!turn || turn.requestId !== requestId || event === null || typeof event !== 'object') return;
    if (event.type === 'delta' && typeof event.text === 'string') {
      turn.answer += event.text;
    } else if (event.type === 'tool') {
      turn.tools.set(event.operationId ?? `${turn.tools.size}`, event);
      this.onTool(event);
    } else if (event.type === 'review') {
      turn.review = event;
    } else if (event.type === 'done') {
      turn.done = true;
    }
    this.drawLive();
  }

  async steer() {
    const turn = this.running;
    const text = this.steerInput.value.trim();
    if (!turn || text === '') return;
    const answer = await this.invoke('local_agent_steer', {
      chatId: this.chatId,
      requestId: turn.requestId,
      messageId: newRequestId(),
      text,
    });
    if (this.running !== turn) return;  // the turn ended meanwhile and said how
    if (answer.ok) {
      this.steerInput.value = '';
      this.say(`已补充：${text}`);
    } else {
      this.say(answer.value, true);
    }
  }

  async stop() {
    const turn = this.running;
    if (!turn) return;
    const answer = await this.invoke('local_agent_cancel', { chatId: this.chatId, requestId: turn.requestId });
    // The turn can end, and say how, before this answer comes back: its ending stays.
    if (this.running === turn) this.say(answer.ok ? '正在停止…' : answer.value, !answer.ok);
  }

  async answerReview(review, approved, answers = null) {
    const turn = this.running;
    if (!turn) return;
    const answer = await this.invoke('local_agent_answer_review', {
      chatId: this.chatId,
      requestId: turn.requestId,
      reviewId: review.id,
      approved,
      answers,
    });
    if (turn.review === review) turn.review = null;
    this.say(answer.ok ? (approved ? '已确认' : '已拒绝') : answer.value, !answer.ok);
    this.drawLive();
  }

  // What a terminal command's card shows: where and how it runs, then the whole script.
  commandDetails(command) {
    const row = (name, value) => element('div', {}, element('dt', {}, name), element('dd', {}, String(value)));
    return element('div', { class: 'command-card' },
      element('dl', {},
        row('程序', command.shell ?? ''),
        row('起始目录', command.cwd ?? ''),
        row('时限', `${command.timeoutSeconds ?? ''} 秒`),
        typeof command.inputName === 'string' ? row('输入文件', command.inputName) : null),
      element('pre', { class: 'script' }, String(command.command ?? '')));
  }

  reviewCard(review) {
    const questions = Array.isArray(review.questions) ? review.questions : [];
    const fields = questions.map((question, index) => {
      const options = Array.isArray(question?.options) ? question.options : [];
      const input = element('input', { class: 'review-answer', autocomplete: 'off', 'aria-label': String(question?.question ?? '') });
      const choices = options.map((option) => element('button', {
        type: 'button',
        title: typeof option?.description === 'string' ? option.description : '',
        onclick: () => { input.value = String(option?.label ?? ''); },
      }, String(option?.label ?? '')));
      return {
        id: question?.id ?? null,
        input,
        node: element('div', { class: 'question' },
          question?.header ? element('strong', {}, String(question.header)) : null,
          element('p', {}, `${index + 1}. ${String(question?.question ?? '')}`),
          choices.length > 0 ? element('div', { class: 'row' }, ...choices) : null,
          input),
      };
    });
    const approve = () => this.answerReview(review, true,
      fields.length > 0 ? fields.map((field) => ({ id: field.id, answer: field.input.value })) : null);
    return element('div', { class: review.destructive ? 'review destructive' : 'review', role: 'dialog' },
      element('h4', {}, review.title),
      review.message ? element('p', { class: 'review-message' }, review.message) : null,
      review.command ? this.commandDetails(review.command) : null,
      ...fields.map((field) => field.node),
      element('div', { class: 'row' },
        element('button', { type: 'button', class: 'approve', onclick: approve }, fields.length > 0 ? '提交回答' : '同意'),
        element('button', { type: 'button', class: 'decline', onclick: () => this.answerReview(review, false) },
          fields.length > 0 ? '取消' : '拒绝')));
  }

  drawLive() {
    const turn = this.running;
    if (!turn) {
      this.live.replaceChildren();
      return;
    }
    const tools = [...turn.tools.values()];
    const state = turn.done ? '已完成' : '回答中';
    this.live.replaceChildren(
      element('article', { class: 'message user live' },
        element('header', {}, element('strong', {}, '你')),
        element('div', { class: 'content' }, turn.text),
        ...present(this.filesView(turn.files))),
      element('article', { class: 'message assistant live', 'data-request-id': turn.requestId },
        element('header', {}, element('strong', {}, '智能体'), ' ', element('span', { class: 'badge' }, state)),
        element('div', { class: 'content' }, turn.answer),
        ...present(
          tools.length > 0
            ? element('ul', { class: 'tools' }, ...tools.map((tool) => this.toolItem(tool)))
            : null,
          turn.review ? this.reviewCard(turn.review) : null)));
  }
}
