// What shipping a run works on: the repository facts the back end reads, the form, and the
// rules that say which ship button may be pressed.


export interface ShipRecord {
  commit_sha: string;
  branch: string;
  pushed_sha: string | null;
  pr_url: string | null;
  pr_number: number | null;
  pr_draft: boolean;
}

/** A commit this run shipped whose push has not gone through, with the last refusal's text. */
export interface UnpushedRecord extends ShipRecord {
  files: string[];
  message: string;
  push_error: string | null;
}

export const KIND_TEXT: Record<string, string> = { untracked: "new", added: "new", modified: "changed", deleted: "deleted" };

export interface ShipSource {
  project_path: string;
  run_id: string | null;
  hint_paths: string[];
  task: string | null;
}

export interface ShipInfo {
  root: string;
  branch: string | null;
  default_branch: string;
  suggested_branch: string;
  remote: { display: string; url: string } | null;
  gh: { installed: boolean; authed: boolean; hint: string | null } | null;
  files: { path: string; kind: string; from_run: boolean; staged: boolean }[];
  recorded: boolean;
  bases: string[];
  amend: { sha: string; subject: string } | null;
  repo: string | null;
  text_model: string | null;
  text_model_cloud: boolean;
  existing_pr: { base: string; is_draft: boolean } | null;
  records: ShipRecord[];
  unpushed: UnpushedRecord | null;
}

export interface Plan {
  summary: string;
  files: string[];
  force_with_lease: boolean;
  pr: string;
  hash: string;
  [k: string]: unknown;
}

export interface ShipResult {
  steps: { name: string; state: string; detail: string }[];
  error: string | null;
  pr: { number: number; url: string; is_draft: boolean } | null;
}

export type Action = "commit" | "push" | "pr";

export const STEP_NAME: Record<string, string> = { commit: "Committed", push: "Pushed", pr: "Pull request" };

export interface ShipForm {
  info: ShipInfo | null;
  ticked: string[];
  amend: boolean;
  message: string;
  branch: string;
  base: string;
  prTitle: string;
}

/** Why a ship button is off, by the first rule that fails; empty when it may be pressed. */
export function shipBlocker(f: ShipForm, action: Action): string {
  const i = f.info;
  if (!i) return "Still reading the repository.";
  if (f.ticked.length === 0 && !f.amend) return "Tick at least one file.";
  if (!f.message.trim()) return "Write a commit message.";
  if (!f.branch.trim()) return "Pick a branch.";
  if (action === "commit") return "";
  if (!i.remote) return "This repository has no remote named origin, so it cannot be pushed.";
  if (action === "push") return "";
  if (!i.repo) return "Origin is not a GitHub-style address (https://github.com/owner/repo), so pull requests are off. COMMIT and COMMIT + PUSH still work.";
  if (!i.gh?.installed) return `GitHub CLI (gh) is not installed. Run: ${i.gh?.hint || "sudo apt install gh"}`;
  if (!i.gh.authed) return `GitHub CLI is not signed in. Run: ${i.gh.hint || "gh auth login"}`;
  if (!f.prTitle.trim()) return "Write a PR title.";
  if (!f.base.trim()) return "Pick a base branch.";
  if (f.base.trim() === f.branch.trim()) return "The base is the same as the branch.";
  return "";
}

/**
 * The files ticked after the repository is read. On the first read: the run's own files, never a
 * conflict, and nothing when the run did not record what it changed. On a later read: the kept
 * ticks that are still changed, or every kept tick after a partial ship, whose request carries on.
 */
export function ticksAfterRead(info: ShipInfo, keep: string[] | null, keepAll: boolean): string[] {
  if (keep) return keepAll ? keep : keep.filter((p) => info.files.some((f) => f.path === p));
  return info.recorded ? info.files.filter((f) => f.from_run && f.kind !== "conflict").map((f) => f.path) : [];
}

/** The confirm step's question and button for a plan; `commits` is false for a push of a commit already made. */
export function planWords(action: Action, pr: string, commits = true): { question: string; button: string } {
  if (action === "commit") return { question: "Commit this?", button: "COMMIT" };
  if (action === "push") return commits ? { question: "Commit and push this?", button: "COMMIT + PUSH" } : { question: "Push this commit?", button: "PUSH" };
  return pr === "update" ? { question: "Commit, push and update the PR?", button: "UPDATE PR" } : { question: "Commit, push and open a PR?", button: "OPEN PR" };
}

/** Where a push lands, as the amend and force-push notes name it: GitHub only when origin is there. */
export function remoteName(info: Pick<ShipInfo, "remote" | "repo">): string {
  const host = (info.repo ?? info.remote?.display ?? "").split("/")[0]?.split(":")[0]?.toLowerCase() ?? "";
  return host === "github.com" || host.endsWith(".github.com") ? "GitHub" : "the remote";
}
