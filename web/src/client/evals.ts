// The evals client: suites, eval runs, comparison, and the task-mining commands of the
// "Save as eval task" dialog.

import { call } from "./index";
import type { ChannelRef } from "./core";

export interface SuiteSummary {
  name: string;
  version: number;
  source: string;
  tasks: { id: string; title: string }[];
  error: string | null;
}

export interface TaskResult {
  task_id: string;
  title: string;
  status: "pass" | "fail" | "timeout" | "error" | string;
  run_id: string | null;
  duration_ms: number;
  steps: number;
  tool_calls: number;
  input_tokens: number;
  output_tokens: number;
  cost: number | null;
  stage: string;
  check_output: string;
  error: string | null;
  workspace: string | null;
}

export interface EvalTotals {
  passed: number;
  total: number;
  pass_rate: number;
  duration_ms: number;
  input_tokens: number;
  output_tokens: number;
  cost: number | null;
  cost_partial: boolean;
}

export interface EvalRun {
  id: string;
  suite: string;
  suite_version: number;
  model: string;
  harness: string;
  label: string;
  app_version: string;
  started_at: string;
  finished_at: string | null;
  state: "running" | "done" | "stopped" | string;
  results: TaskResult[];
  totals: EvalTotals;
}

export interface TaskComparison {
  task_id: string;
  title: string;
  a_status: string | null;
  b_status: string | null;
  change: string;
  duration_delta_ms: number | null;
  tokens_delta: number | null;
  cost_delta: number | null;
}

export interface EvalComparison {
  a: Pick<EvalRun, "id" | "label" | "model" | "harness" | "started_at" | "totals">;
  b: Pick<EvalRun, "id" | "label" | "model" | "harness" | "started_at" | "totals">;
  tasks: TaskComparison[];
  regressions: number;
  fixes: number;
  shared_tasks: number;
  shared_pass_rate_a: number;
  shared_pass_rate_b: number;
  pass_rate_delta: number;
  median_duration_a_ms: number;
  median_duration_b_ms: number;
  median_duration_delta_ms: number;
  tokens_delta: number;
  cost_delta: number | null;
}

export type EvalEvent =
  | { type: "begin"; run: EvalRun }
  | { type: "task_start"; index: number; task_id: string; run_id: string | null }
  | { type: "task_done"; index: number; result: TaskResult; save_error: string | null }
  | { type: "finished"; run: EvalRun; save_error: string | null };

export interface EvalRequest {
  model: string;
  harness: string;
  suite_path: string | null;
  task_ids: string[];
  label: string;
}

export interface TaskDraft {
  id: string;
  title: string;
  objective: string;
  check: string;
  files: Record<string, string>;
}

export const evalSuites = (path: string | null) => call<SuiteSummary[]>("eval_suites", { path });
export const evalStart = (req: EvalRequest, onEvent: ChannelRef) => call<string>("eval_start", { req, onEvent });
export const evalStop = (id: string) => call<null>("eval_stop", { id });
export const evalList = () => call<EvalRun[]>("eval_list");
export const evalCompare = (a: string, b: string) => call<EvalComparison>("eval_compare", { a, b });
export const evalDelete = (id: string) => call<null>("eval_delete", { id });
export const evalTaskPrefill = (id: string) => call<{ draft: TaskDraft; warnings: string[] }>("eval_task_prefill", { id });
export const evalTaskProjectFiles = (id: string) => call<{ path: string; secret: boolean }[]>("eval_task_project_files", { id });
export const evalTaskReadFile = (id: string, path: string) => call<string>("eval_task_read_file", { id, path });
export const evalTaskTestCheck = (draft: TaskDraft) =>
  call<{ passed: boolean; exit: number | null; output: string }>("eval_task_test_check", { draft });
export const evalTaskSave = (draft: TaskDraft) => call<{ path: string; tasks: number }>("eval_task_save", { draft });
