// Describing a job in words: the panel that asks a model to draft a flow from it, the draft kept
// while the open flow may not be replaced, and the note on a drafted flow.

import { useEffect, useState } from "react";
import { call, errorText } from "../../client/index";
import type { ModelEntry } from "../../client/types";
import { Spinner } from "../../ui/components";
import { ModelSelect } from "../../ui/ModelSelect";
import { draftName, type AutoPick, type DraftMeta, type FlowDraft, type ModelChoice } from "./flowModel";

/**
 * The describe panel's state, kept by the page so that closing the panel loses neither the text
 * nor a kept draft. `load` opens a draft the page has agreed to take.
 */
export function useDescribe({ running, dirty, load }: { running: boolean; dirty: boolean; load: (d: FlowDraft) => void }) {
  const [describing, setDescribing] = useState(false);
  const [description, setDescription] = useState("");
  const [draftModel, setDraftModel] = useState("");
  const [draftPick, setDraftPick] = useState<AutoPick | null>(null);
  const [drafting, setDrafting] = useState(false);
  const [describeError, setDescribeError] = useState("");
  const [keptDraft, setKeptDraft] = useState<FlowDraft | null>(null);

  // The automatic entry of the drafting model.
  useEffect(() => {
    if (!describing) return;
    call<AutoPick | null>("autopilot_pick", { task: "draft" }).then(
      (p) => setDraftPick(p ?? null),
      () => setDraftPick(null),
    );
  }, [describing]);

  // Offers a drafted flow to the page: refused while a run is active or when the user keeps the
  // unsaved changes, in which case the panel keeps it.
  const offerDraft = (d: FlowDraft) => {
    if (running || (dirty && !window.confirm("Replace the open flow with this draft? Your unsaved changes will be lost."))) {
      setKeptDraft(d);
      return;
    }
    load(d);
    setKeptDraft(null);
    setDescribing(false);
  };

  const draftIt = async () => {
    if (drafting || !description.trim()) return;
    setDrafting(true);
    setDescribeError("");
    try {
      const d = await call<FlowDraft>("flow_describe", { description, model: draftModel.trim() || null });
      let saved: { name: string }[] = [];
      try {
        saved = await call<{ name: string }[]>("flow_saved_list");
      } catch {
        // Names are made unique against what can be read.
      }
      offerDraft({ ...d, flow: { ...d.flow, name: draftName(d.flow.name, saved.map((x) => x.name)) } });
    } catch (e) {
      const t = errorText(e);
      setDescribeError(t === "Cancelled." ? "Drafting cancelled." : t);
    }
    setDrafting(false);
  };

  return { describing, setDescribing, description, setDescription, draftModel, setDraftModel, draftPick, drafting, describeError, keptDraft, setKeptDraft, offerDraft, draftIt };
}

export type Describe = ReturnType<typeof useDescribe>;

export function DescribePanel({ describe, choices, running }: { describe: Describe; choices: ModelChoice[]; running: boolean }) {
  const { setDescribing, description, setDescription, draftModel, setDraftModel, draftPick, drafting, describeError, keptDraft, setKeptDraft, offerDraft, draftIt } = describe;
  return (
    <div
      className="flows-describe"
      role="dialog"
      aria-label="Describe the job"
      onKeyDown={(e) => {
        if (e.key === "Escape" && !drafting) setDescribing(false);
        if ((e.ctrlKey || e.metaKey) && e.key === "Enter") {
          e.preventDefault();
          e.stopPropagation();
          void draftIt();
        }
      }}
    >
      <div className="flows-head">✦ Describe the job</div>
      <textarea
        autoFocus
        rows={3}
        value={description}
        placeholder="every morning summarise the git log of ~/proj and if anything touches auth ask me before an agent writes a review"
        onChange={(e) => setDescription(e.target.value)}
      />
      <ModelSelect
        label="Drafting model"
        value={draftModel}
        choices={choices as ModelEntry[]}
        auto={draftPick ? `AUTO · ${draftPick.model.split("::").at(-1)} · ${draftPick.reason}` : "AUTO · no model found"}
        onpick={setDraftModel}
      />
      <button title="Draft the flow (Ctrl/Cmd+Enter)" disabled={drafting || !description.trim()} onClick={draftIt}>
        {drafting ? (
          <>
            <Spinner /> DRAFTING…
          </>
        ) : (
          "[ DRAFT ]"
        )}
      </button>
      {drafting && <button onClick={() => call("flow_describe_cancel").catch(() => undefined)}>CANCEL</button>}
      {describeError && <div role="alert">{describeError}</div>}
      {keptDraft && (
        <div className="flows-kept">
          Draft kept — load it when the run finishes. ({keptDraft.flow.nodes.length} nodes)
          <button disabled={running} onClick={() => offerDraft(keptDraft)}>
            LOAD
          </button>
          <button onClick={() => setKeptDraft(null)}>DISMISS</button>
        </div>
      )}
      <div className="flows-hint">The draft opens as a new, unsaved flow. Nothing runs until you press RUN. Agents in a draft always start on ASK FIRST.</div>
    </div>
  );
}

export function DraftNote({ note: draftNote, onDrop }: { note: DraftMeta; onDrop: () => void }) {
  return (
    <div className="flows-draft-note">
      <div>
        Drafted by {draftNote.model} — check before running
        {draftNote.attempts > 1 ? ` · needed ${draftNote.attempts} tries` : ""}
        <button aria-label="Drop the draft note" onClick={onDrop}>
          ✕
        </button>
      </div>
      {draftNote.warnings.length ? (
        <ul>
          {draftNote.warnings.map((w, i) => (
            <li key={i}>{w}</li>
          ))}
        </ul>
      ) : (
        <div>Nothing risky found. Read it over anyway.</div>
      )}
    </div>
  );
}
