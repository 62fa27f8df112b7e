// Which run the agents page shows when the user has not picked one.

import { sortedSessions, type AgentSession } from "../../client/agents";

/**
 * Whether a run is an eval task's: evals run their tasks in throwaway folders of the data
 * folder's eval-work/, which the evals page shows. Such a run is listed, but never becomes the
 * page's current run by itself.
 */
export function isEvalRun(s: AgentSession): boolean {
  return /(^|[\\/])eval-work[\\/][^\\/]+[\\/]?$/.test(s.summary.project_path ?? "");
}

/** The newest run that is not an eval task's, or null. */
export function newestRun(list: readonly AgentSession[] = sortedSessions()): string | null {
  return list.find((s) => !isEvalRun(s))?.summary.id ?? null;
}
