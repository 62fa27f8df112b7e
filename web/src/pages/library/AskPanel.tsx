// Asking the library: the answer model, the thread of questions with their cited sources, and the
// drawer that shows one source's passage.

import { setSetting } from "../../client/core";
import { errorText } from "../../client/index";
import * as lib from "../../client/library";
import type { ChunkContext, LibraryCollection, LibraryHit } from "../../client/library";
import type { ModelEntry } from "../../client/types";
import { Panel } from "../../ui/components";
import { renderMarkdown } from "../../ui/markdown";
import { ModelSelect } from "../../ui/ModelSelect";
import { citeButtons, relevance, type Turn, where } from "./libraryModel";
import { Bar } from "./Bar";

const SAMPLES = [
  "Summarise the main ideas across these documents.",
  "What decisions or deadlines are mentioned?",
  "Where do the documents disagree?",
];

export function AskPanel({
  collections,
  ticked,
  models,
  model,
  setModel,
  cloudProvider,
  turns,
  setTurns,
  asking,
  ask,
  stop,
  question,
  setQuestion,
  openSource,
}: {
  collections: LibraryCollection[];
  /** The indexed collections a question searches. */
  ticked: LibraryCollection[];
  models: ModelEntry[];
  model: string;
  setModel: (id: string) => void;
  cloudProvider: string | null;
  turns: Turn[];
  setTurns: (turns: Turn[]) => void;
  asking: string | null;
  ask: (text: string) => Promise<void>;
  stop: () => void;
  question: string;
  setQuestion: (text: string) => void;
  openSource: (n: number, hit: LibraryHit) => Promise<void>;
}) {
  return (
    <Panel accent="var(--cyan)" className="lib-ask" labelledBy="lib-ask-title">
      <div className="panel-head">
        <h2 className="frame-title" id="lib-ask-title">
          ┤ ASK ├
        </h2>
        {!asking && turns.length > 0 && (
          <button type="button" className="btn sm ghost" onClick={() => setTurns([])}>
            Clear
          </button>
        )}
      </div>
      <ModelSelect
        label="Answer model"
        value={model}
        choices={models}
        onpick={(id) => {
          setModel(id);
          void setSetting("library_model", id).catch(() => {});
        }}
      />
      {cloudProvider && (
        <p className="amber">☁ Cloud model — your question and the matching document passages are sent to {cloudProvider}.</p>
      )}
      {ticked.length === 0 ? (
        <p className="muted">{collections.length ? "Tick an indexed collection on the left to search it." : "Add a folder or files first."}</p>
      ) : (
        <p className="dim">Searching: {ticked.map((c) => c.name).join(", ")}</p>
      )}
      {turns.length === 0 && ticked.length > 0 && (
        <div className="lib-samples">
          <p className="muted">Ask about your documents. Answers cite their sources as numbered buttons; click one to see the passage.</p>
          {SAMPLES.map((s) => (
            <button key={s} type="button" className="btn sm ghost" onClick={() => void ask(s)}>
              {s}
            </button>
          ))}
        </div>
      )}
      <div className="lib-thread">
        {turns.map((t) => (
          <TurnView key={t.id} turn={t} onSource={(n, h) => void openSource(n, h)} />
        ))}
      </div>
      <form
        className="lib-question"
        onSubmit={(e) => {
          e.preventDefault();
          void ask(question);
        }}
      >
        <textarea
          aria-label="Question"
          value={question}
          disabled={ticked.length === 0 && turns.length === 0}
          placeholder={ticked.length === 0 && turns.length === 0 ? "Index a collection to ask questions…" : "Ask a question about your documents…"}
          onChange={(e) => setQuestion(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void ask(question);
            }
          }}
        />
        {asking ? (
          <button type="button" className="btn sm red" onClick={stop}>
            ■ Stop
          </button>
        ) : (
          <button type="submit" className="btn sm">
            Ask
          </button>
        )}
      </form>
    </Panel>
  );
}

export type Drawer = { n: number; hit: LibraryHit; ctx: ChunkContext | null };

export function SourceDrawer({ drawer, setDrawer, setError }: { drawer: Drawer; setDrawer: (d: Drawer | null) => void; setError: (text: string) => void }) {
  return (
    <aside className="lib-drawer" role="dialog" aria-label={`SOURCE [${drawer.n}]`}>
      <div className="panel-head">
        <h2 className="frame-title">SOURCE [{drawer.n}]</h2>
        <button type="button" className="btn sm ghost" onClick={() => setDrawer(null)}>
          Close
        </button>
      </div>
      <p>
        {drawer.hit.file} ·{" "}
        {drawer.hit.page !== null ? `page ${drawer.hit.page}` : drawer.hit.line > 1 ? `line ${drawer.hit.line}` : "start of file"}
        {` · ${drawer.hit.collection_name} · relevance ${Math.round(drawer.hit.score * 100)}%`}
      </p>
      <div className="lib-passage">
        {drawer.ctx?.before && <p className="dim">… {drawer.ctx.before}</p>}
        <p className="lib-hit-text">{drawer.ctx?.text ?? drawer.hit.text}</p>
        {drawer.ctx?.after && <p className="dim">{drawer.ctx.after} …</p>}
      </div>
      <button type="button" className="btn sm" onClick={() => void lib.libraryReveal(drawer.hit.path).catch((e) => setError(errorText(e)))}>
        Show in folder
      </button>
      <p className="dim path">{drawer.hit.path}</p>
    </aside>
  );
}

function TurnView({ turn, onSource }: { turn: Turn; onSource: (n: number, hit: LibraryHit) => void }) {
  const html = citeButtons(renderMarkdown(turn.answer), turn.hits.length);
  const line =
    turn.stopped ? "stopped"
    : turn.state === "error" ? turn.error
    : turn.state === "searching" ? "searching your documents…"
    : turn.state === "answering" ? (turn.answer ? "writing the answer…" : "thinking…")
    : "";
  return (
    <div className="lib-turn">
      <p>
        <span className="dim">YOU</span> {turn.question} <span className="dim">· {turn.names.join(", ")}</span>
      </p>
      {line && <p className={turn.state === "error" ? "red" : "dim"}>{line}</p>}
      <div
        className="md lib-answer"
        onClick={(e) => {
          const b = (e.target as HTMLElement).closest("button[data-cite]");
          if (!b) return;
          const n = Number(b.getAttribute("data-cite"));
          const hit = turn.hits[n - 1];
          if (hit) onSource(n, hit);
        }}
        dangerouslySetInnerHTML={{ __html: html }}
      />
      {turn.hits.length > 0 && (
        <ol className="lib-sources-list">
          {turn.hits.map((h, i) => (
            <li key={h.chunk_id}>
              <button type="button" className="btn sm ghost" title={h.text.slice(0, 200)} onClick={() => onSource(i + 1, h)}>
                {i + 1} {h.file} {where(h)}
              </button>
              <Bar pct={relevance(h.score)} className="relbar" />
            </li>
          ))}
        </ol>
      )}
      {turn.cloud && <p className="amber">☁ sent to {turn.cloud}</p>}
    </div>
  );
}
