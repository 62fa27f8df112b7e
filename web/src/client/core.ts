// Thin wrappers with fixed argument names for the core commands.

import { call } from "./index";
import type { ActivityEntry, Chat, ChatSummary, HardwareSnapshot, ModelEntry, OllamaModel, OllamaStatus, Project } from "./types";

/** Any channel, whatever its message type. */
export type ChannelRef = { readonly id: number; toJSON(): { __channel: number } };

export const ollamaStatus = () => call<OllamaStatus>("ollama_status");
export const listModels = () => call<OllamaModel[]>("list_models");
export const modelDetails = (name: string) =>
  call<{ capabilities: string[]; context_length: number | null; license: string | null }>("model_details", { name });
export const pullModel = (name: string, onProgress: ChannelRef) => call<null>("pull_model", { name, onProgress });
export const cancelPull = (name: string) => call<null>("cancel_pull", { name });
export const deleteModel = (name: string) => call<null>("delete_model", { name });
export const chatSend = (chatId: string, model: string, messages: unknown[], options: unknown, onEvent: ChannelRef) =>
  call<null>("chat_send", { chatId, model, messages, options, onEvent });
export const chatCancel = (chatId: string) => call<null>("chat_cancel", { chatId });
export const getSetting = <T = unknown>(key: string) => call<T | null>("get_setting", { key });
export const setSetting = (key: string, value: unknown) => call<null>("set_setting", { key, value });
export const listChats = () => call<ChatSummary[]>("list_chats");
export const getChat = (id: string) => call<Chat | null>("get_chat", { id });
export const saveChat = (chat: Chat) => call<null>("save_chat", { chat });
export const deleteChat = (id: string) => call<null>("delete_chat", { id });
export const listProjects = () => call<Project[]>("list_projects");
export const addProject = (path: string) => call<Project>("add_project", { path });
export const removeProject = (id: string) => call<null>("remove_project", { id });
export const listActivity = (limit = 200) => call<ActivityEntry[]>("list_activity", { limit });
export const listAllModels = () => call<ModelEntry[]>("list_all_models");
export const hardwareSnapshot = () => call<HardwareSnapshot>("hardware_snapshot");
export const savingStatus = () => call<{ failing: boolean; text: string }>("saving_status");
export const agentList = () => call<unknown[]>("agent_list");
/** One page of a run: events from seq `from` on (at most `limit`, and the back end's own page limit). */
export const agentGet = (id: string, from?: number, limit?: number) =>
  // A key left undefined is not sent (the call is written as JSON).
  call<unknown>("agent_get", { id, from, limit });
export const agentStart = (config: unknown, onEvent: ChannelRef) => call<string>("agent_start", { config, onEvent });
export const agentStop = (id: string) => call<null>("agent_stop", { id });
export const agentApprove = (id: string, approvalId: string, allow: boolean) =>
  call<null>("agent_approve", { id, approvalId, allow });
export const agentUndoAll = (id: string) => call<unknown>("agent_undo_all", { id });
export const agentDelete = (id: string, removeCopy: boolean) => call<null>("agent_delete", { id, removeCopy });
export const agentClearFinished = (ids: string[], projectPath: string | null = null) =>
  call<{ deleted: number; skipped: { id: string; reason: string }[] }>("agent_clear_finished", { projectPath, ids });
export const agentResume = (id: string) => call<string>("agent_resume", { id });
export const agentFollowUp = (
  id: string,
  instruction: string,
  access: string | null = null,
  harness: string | null = null,
  model: string | null = null,
) => call<string>("agent_follow_up", { id, instruction, access, harness, model });
export const usageSummary = () => call<unknown>("usage_summary");
export const usageByRef = (refs: string[]) => call<unknown>("usage_by_ref", { refs });
export const approvalsList = () => call<unknown[]>("approvals_list");
export const approvalsResolve = (id: string, allow: boolean) => call<null>("approvals_resolve", { id, allow });
/** Writes the text at a path the user chose (see ui/picker's saveText); answers the path. */
export const platformSaveText = (path: string, text: string) => call<string>("platform_save_text", { path, text });
export const platformReveal = (path: string) => call<null>("platform_reveal", { path });
