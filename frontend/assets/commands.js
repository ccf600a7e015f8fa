// Every command the core answers for the page, for the console's list.
export const commands = [
  'bootstrap', 'mark_ready', 'derudav_update_info', 'derudav_check_update', 'derudav_download_update',
  'derudav_apply_update', 'auth_status', 'auth_renew_access', 'auth_login', 'auth_logout', 'auth_challenge',
  'auth_send_code', 'auth_open_page', 'workspace_request', 'workspace_cancel', 'workspace_open_url',
  'workspace_export', 'workspace_frame', 'workspace_release_frame', 'tutor_open', 'tutor_send', 'tutor_close',
  'workspace_snapshot', 'read_document', 'save_document', 'search_documents', 'import_document',
  'export_document', 'create_workspace', 'save_preferences', 'local_agent_list_chats', 'local_agent_get_chat',
  'local_agent_create_chat', 'local_agent_set_chat_settings', 'local_agent_rename_chat',
  'local_agent_delete_chat', 'local_agent_clear_chats', 'local_agent_send', 'local_agent_steer',
  'local_agent_cancel', 'local_agent_answer_review', 'local_agent_list_projects', 'local_agent_add_project',
  'local_agent_select_project', 'local_agent_remove_project', 'local_agent_pick_files',
  'local_agent_export_file', 'local_agent_preview_file', 'local_agent_save_text', 'local_agent_edit_office',
  'local_agent_export_artifact', 'local_agent_extensions', 'local_agent_save_skill', 'local_agent_view_skill',
  'local_agent_install_skill', 'local_agent_add_mcp', 'local_agent_remove_extension',
  'local_agent_terminal_permission', 'local_agent_set_terminal_permission', 'local_agent_memory_list',
  'local_agent_memory_read', 'local_agent_memory_save', 'local_agent_memory_delete',
];
