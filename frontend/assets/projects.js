// The work folders ("本机工作区") added to a cloud workspace, in the chat view: listed, added
// through the native folder dialog and removed; and the choice of one of them for a new chat.
import { element } from './dom.js';

export class ProjectsPanel {
  // `invoke(command, args)`: the chat view's call, answering { ok, value }; `report(text)`:
  // the chat view's status line.
  constructor({ invoke, report }) {
    this.invoke = invoke;
    this.report = report;
    this.projects = [];
    this.list = element('ul', { id: 'project-list', class: 'project-list' });
    this.choice = element('select', { id: 'chat-new-project', 'aria-label': '新对话使用的本机工作区' });
    this.node = element('div', { id: 'projects', class: 'projects' },
      element('div', { class: 'row' },
        element('h3', {}, '本机工作区'),
        element('button', { type: 'button', id: 'project-add', onclick: () => this.add() }, '添加文件夹…')),
      this.list);
    this.draw();
  }

  // Reads the workspace's projects again; false when the call was refused.
  async load() {
    const answer = await this.invoke('local_agent_list_projects', {});
    if (!answer.ok) return false;
    this.projects = answer.value;
    this.draw();
    return true;
  }

  async add() {
    const answer = await this.invoke('local_agent_add_project', {});
    if (!answer.ok) return;
    if (answer.value === null) {
      this.report('没有添加文件夹');
      return;
    }
    if (await this.load()) this.report(`已添加本机工作区“${answer.value.label}”`);
  }

  async remove(project) {
    if (!(await window.confirm(`移除本机工作区“${project.label}”？文件夹本身不会被删除。`))) return;
    const answer = await this.invoke('local_agent_remove_project', { projectId: project.id });
    if (!answer.ok) return;
    if (await this.load()) this.report(`已移除“${project.label}”`);
  }

  // Forgets the listed projects (the session ended).
  clear() {
    this.projects = [];
    this.draw();
  }

  // The project chosen for the next new chat, or null for none (every project of the workspace).
  chosen() {
    return this.choice.value === '' ? null : this.choice.value;
  }

  draw() {
    const kept = this.chosen();
    this.list.replaceChildren(
      ...(this.projects.length === 0
        ? [element('li', { class: 'muted' }, '还没有添加文件夹')]
        : this.projects.map((project) => element('li', { class: 'project' },
          element('strong', {}, project.label),
          element('span', { class: 'muted' }, project.parent === null ? '' : ` 位于 ${project.parent}`),
          element('button', { type: 'button', onclick: () => this.remove(project) }, '移除')))),
    );
    this.choice.replaceChildren(
      element('option', { value: '' }, '全部本机工作区'),
      ...this.projects.map((project) => element('option', { value: project.id }, project.label)),
    );
    if (this.projects.some((project) => project.id === kept)) this.choice.value = kept;
  }
}
