// The document library's commands, as the Library page (and the agents page's collection
// picker) call them.

import type { ChannelRef } from "./core";
import { call } from "./index";

export interface LibrarySource {
  id: number;
  path: string;
  is_dir: boolean;
}

export interface LibraryCollection {
  id: string;
  name: string;
  created_at: string;
  embed_model: string;
  dim: number;
  indexed_at: string | null;
  roots: LibrarySource[];
  files: number;
  chunks: number;
  failed: number;
  pending: number;
}

export interface LibraryDoc {
  id: number;
  name: string;
  path: string;
  size: number;
  status: string;
  error: string | null;
  chunks: number;
  pages: number;
}

export interface LibraryStatus {
  ollama_connected: boolean;
  error: string | null;
  embed_model: string;
  embed_installed: boolean;
  embedders: string[];
  other_models: string[];
  default_model: string;
}

export interface LibraryHit {
  chunk_id: number;
  collection_id: string;
  collection_name: string;
  file: string;
  path: string;
  page: number | null;
  line: number;
  score: number;
  text: string;
}

export interface ChunkContext {
  chunk_id: number;
  file: string;
  path: string;
  page: number | null;
  line: number;
  text: string;
  before: string | null;
  after: string | null;
}

export interface IndexSummary {
  files: number;
  indexed: number;
  unchanged: number;
  failed: number;
  removed: number;
  ms: number;
  cancelled: boolean;
  /** Files the walk left out at its file limit (counted up to a limit; left_out_more: more still). */
  left_out?: number;
  left_out_more?: boolean;
  /** Sources the user named that could not be taken (a FIFO, a device, a missing path), with why. */
  left_out_sources?: { path: string; reason: string }[];
}

export type IndexEvent =
  | { type: "scanning" }
  | { type: "found"; total: number; removed: number }
  | { type: "file"; index: number; total: number; name: string; state: string; chunks: number; error: string | null }
  | { type: "done" | "cancelled"; summary: IndexSummary }
  | { type: "error"; message: string };

export type AskEvent =
  | { type: "sources"; hits: LibraryHit[]; cloud_provider: string | null }
  | { type: "token" | "thinking"; text: string }
  | { type: "done"; metrics: unknown }
  | { type: "error"; message: string };

export const libraryStatus = () => call<LibraryStatus>("library_status");
export const librarySetEmbedModel = (model: string) => call<null>("library_set_embed_model", { model });
export const libraryListCollections = () => call<LibraryCollection[]>("library_list_collections");
export const libraryCreateCollection = (name: string, paths: string[] | null) =>
  call<LibraryCollection>("library_create_collection", { name, paths });
export const libraryRenameCollection = (id: string, name: string) => call<null>("library_rename_collection", { id, name });
export const libraryDeleteCollection = (id: string) => call<null>("library_delete_collection", { id });
export const libraryAddPaths = (id: string, paths: string[]) => call<LibraryCollection>("library_add_paths", { id, paths });
export const libraryRemoveSource = (id: string, sourceId: number) =>
  call<LibraryCollection>("library_remove_source", { id, sourceId });
export const libraryListDocuments = (id: string) => call<LibraryDoc[]>("library_list_documents", { id });
export const libraryReveal = (path: string) => call<null>("library_reveal", { path });
export const libraryIndex = (id: string, force: boolean, onEvent: ChannelRef) =>
  call<IndexSummary>("library_index", { id, force, onEvent });
export const libraryCancel = (key: string) => call<null>("library_cancel", { key });
export const libraryChunkContext = (chunkId: number) => call<ChunkContext>("library_chunk_context", { chunkId });
export const libraryAsk = (askId: string, ids: string[], question: string, model: string, k: number, onEvent: ChannelRef) =>
  call<null>("library_ask", { askId, ids, question, model, k, onEvent });
