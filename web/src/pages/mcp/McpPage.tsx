import { useCallback, useEffect, useId, useState } from "react";
import { errorText } from "../../client/index";
import {
  mcpCallTool,
  mcpConnect,
  mcpDeleteServer,
  mcpDisconnect,
  mcpImport,
  mcpList,
  mcpPaths,
  mcpRevealConfig,
  mcpSaveServer,
  mcpSetFlags,
  type McpPaths,
  type McpServerView,
  type McpTool,
} from "../../client/mcp";
import { Panel, StatusDot } from "../../ui/components";
import { ConfirmDialog, ModalBox } from "../../ui/Dialog";
import { useAlive } from "../useAlive";
import { commandLine, draftOf, importNote, inputOf, MASK, parseArguments, statusText, tryArguments, validate, type Draft } from "./mcpModel";
import { ErrorBanner } from "../../ui/ErrorBanner";
import "./mcp.css";

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

function TryTool({ server, tool }: { server: string; tool: McpTool }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState("");
  const [output, setOutput] = useState<{ text: string; is_error: boolean } | null>(null);
  const alive = useAlive();
  const id = useId();
  const toggle = () => {
    if (!open && text === null) setText(tryArguments(tool.input_schema));
    setOpen(!open);
  };
  const run = async () => {
    setError("");
    setOutput(null);
    const parsed = parseArguments(text ?? "");
    if ("error" in parsed) {
      setError(parsed.error);
      return;
    }
    setRunning(true);
    try {
      const r = await mcpCallTool(server, tool.name, parsed.args);
      if (alive.current) setOutput(r);
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setRunning(false);
    }
  };
  return (
    <div className="mcp-try">
      <button type="button" className="btn sm ghost" aria-expanded={open} onClick={toggle}>
        {open ? "Close" : "Try"}
      </button>
      {open && (
        <div className="mcp-try-box">
          <label className="label" htmlFor={id}>
            Arguments (JSON)
          </label>
          <textarea id={id} className="field wide" rows={4} value={text ?? ""} onChange={(e) => setText(e.currentTarget.value)} />
          <div className="row">
            <button type="button" className="btn sm" disabled={running} onClick={() => void run()}>
              {running ? "Running…" : "▶ Run"}
            </button>
            <span className="hint amber">Runs the tool for real, as you. No approval card: you pressed Run.</span>
          </div>
          <ErrorBanner text={error} />
          {output && (
            <pre className={`mcp-output${output.is_error ? " red" : ""}`} aria-label="Tool output">
              {output.is_error ? "✗ tool reported an error\n" : ""}
              {output.text || "(no output)"}
            </pre>
          )}
        </div>
      )}
    </div>
  );
}

function ServerCard({
  s,
  busy,
  onConnect,
  onDisconnect,
  onFlags,
  onEdit,
  onDelete,
}: {
  s: McpServerView;
  busy: boolean;
  onConnect: () => void;
  onDisconnect: () => void;
  onFlags: (enabled: boolean | null, trusted: boolean | null) => void;
  onEdit: () => void;
  onDelete: () => void;
}) {
  const connecting = busy || s.status === "connecting";
  const connected = s.status === "ok" && !connecting;
  const status = statusText(s, busy);
  const dot = connecting ? "var(--cyan)" : s.status === "ok" ? "var(--mint)" : s.status === "failed" ? "var(--red)" : "var(--dim)";
  return (
    <li className="mcp-card" aria-label={s.name}>
      <div className="mcp-line">
        {connecting ? <span className="cyan">⠋</span> : <StatusDot online={s.status === "ok"} color={dot} />}
        <strong className={s.enabled ? "mint" : "dim"}>{s.name}</strong>
        <span className="muted mcp-status" title={status}>
          {status}
        </span>
        <span className="spacer" />
        <button
          type="button"
          role="switch"
          aria-checked={s.enabled}
          className={`toggle sm${s.enabled ? " on" : ""}`}
          title="Offer this server to new agent sessions"
          onClick={() => onFlags(!s.enabled, null)}
        >
          ENABLED [{s.enabled ? " ON " : " OFF"}]
        </button>
        <button
          type="button"
          role="switch"
          aria-checked={s.trusted}
          className={`toggle sm amber${s.trusted ? " on" : ""}`}
          title="Calls skip the approval card, only in Auto-approve edits sessions"
          onClick={() => onFlags(null, !s.trusted)}
        >
          TRUSTED [{s.trusted ? " ON " : " OFF"}]
        </button>
      </div>
      <div className="mcp-cmd dim" title={[s.command, ...s.args].join(" ")}>
        {commandLine(s)}
      </div>
      {s.trusted && (
        <div className="hint amber">trusted: calls run without asking when a session uses Auto-approve edits. Claude Code sessions only get trusted servers.</div>
      )}
      <div className="row">
        <button type="button" className="btn sm" disabled={connecting} onClick={onConnect}>
          {connecting ? "Connecting…" : connected ? "↻ Restart" : "Connect / Test"}
        </button>
        {connected && (
          <button type="button" className="btn sm ghost" onClick={onDisconnect}>
            Disconnect
          </button>
        )}
        <button type="button" className="btn sm ghost" onClick={onEdit}>
          Edit
        </button>
        <button type="button" className="btn sm ghost red" onClick={onDelete}>
          Delete
        </button>
      </div>
      {connected && (
        <ul className="mcp-tools">
          {s.tools.length === 0 && <li className="dim">(the server reported no tools)</li>}
          {s.tools.map((t) => (
            <li key={t.name}>
              <div className="mcp-line">
                <span className="violet">✦ {t.name}</span>
                <TryTool server={s.name} tool={t} />
              </div>
              {t.description && <div className="muted">{t.description}</div>}
              <div className="dim">args: {t.schema_summary}</div>
            </li>
          ))}
        </ul>
      )}
      {s.log.length > 0 && (
        <details className="mcp-log">
          <summary>
            LOG · {plural(s.log.length, "line")} (stderr)
          </summary>
          <pre>{s.log.join("\n")}</pre>
        </details>
      )}
    </li>
  );
}

function EditDialog({
  editing,
  others,
  onCancel,
  onSaved,
}: {
  editing: McpServerView | null;
  others: string[];
  onCancel: () => void;
  onSaved: () => void;
}) {
  const [draft, setDraft] = useState<Draft>(() => draftOf(editing));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState("");
  const alive = useAlive();
  const problem = validate(draft, others);
  const id = useId();
  const save = async () => {
    setSaving(true);
    setError("");
    try {
      await mcpSaveServer(inputOf(draft), editing ? editing.name : null);
      if (alive.current) onSaved();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setSaving(false);
    }
  };
  const field = (key: keyof Draft, label: string, hint: string, placeholder: string, rows = 0) => (
    <div>
      <label className="label" htmlFor={`${id}-${key}`}>
        {label} <span className="dim">{hint}</span>
      </label>
      {rows > 0 ? (
        <textarea
          id={`${id}-${key}`}
          className="field wide"
          rows={rows}
          placeholder={placeholder}
          value={draft[key]}
          onChange={(e) => setDraft({ ...draft, [key]: e.currentTarget.value })}
        />
      ) : (
        <input
          id={`${id}-${key}`}
          className="field wide"
          placeholder={placeholder}
          value={draft[key]}
          onChange={(e) => setDraft({ ...draft, [key]: e.currentTarget.value })}
        />
      )}
    </div>
  );
  return (
    <div className="modal-back">
      <ModalBox onCancel={onCancel} className="dialog panel accent mcp-edit" role="dialog" aria-modal="true" aria-labelledby={`${id}-t`}>
        <h2 className="dialog-title" id={`${id}-t`}>
          {editing ? `Edit ${editing.name}` : "Add MCP server"}
        </h2>
        {field("name", "Name", "letters, digits, dash, underscore", "filesystem")}
        {field("command", "Command", "npx, uvx, python3, docker or a full path", "npx")}
        {field("args", "Arguments", "one per line", "-y\n@modelcontextprotocol/server-filesystem\n/home/you/projects", 3)}
        {field("env", "Environment", `KEY=VALUE per line${editing ? `; ${MASK} keeps the saved value` : ""}`, "API_TOKEN=…", 3)}
        <p className="hint">A server is a program that runs as you. Only add ones you trust. Environment values are stored in your MCP config and never shown again.</p>
        {problem && <div className="hint red">{problem}</div>}
        <ErrorBanner text={error} />
        <div className="dialog-actions">
          <button type="button" className="btn ghost muted" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className="btn" disabled={problem !== "" || saving} onClick={() => void save()}>
            {saving ? "Saving…" : "Save"}
          </button>
        </div>
      </ModalBox>
    </div>
  );
}

export function McpPage() {
  const [servers, setServers] = useState<McpServerView[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const [error, setError] = useState("");
  const [note, setNote] = useState("");
  const [paths, setPaths] = useState<McpPaths | null>(null);
  const [editing, setEditing] = useState<{ server: McpServerView | null } | null>(null);
  const [deleting, setDeleting] = useState<string | null>(null);
  const alive = useAlive();

  const load = useCallback(async () => {
    try {
      const list = await mcpList();
      if (!alive.current) return;
      setServers(list);
      setError("");
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setLoaded(true);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    void load();
    mcpPaths().then(
      (p) => alive.current && setPaths(p),
      () => {},
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [load]);

  const act = async (f: () => Promise<unknown>) => {
    try {
      await f();
    } catch (e) {
      if (alive.current) setError(errorText(e));
      return;
    }
    await load();
  };
  const connect = async (name: string) => {
    setBusy((b) => ({ ...b, [name]: true }));
    try {
      const view = await mcpConnect(name);
      if (alive.current) setServers((list) => list.map((s) => (s.name === name ? view : s)));
    } catch (e) {
      if (alive.current) setError(errorText(e));
    } finally {
      if (alive.current) setBusy((b) => ({ ...b, [name]: false }));
    }
  };
  const doImport = async (source: "claude_desktop" | "claude_code") => {
    try {
      const r = await mcpImport(source);
      if (alive.current) setNote(importNote(r));
    } catch (e) {
      if (alive.current) setNote(errorText(e));
    }
    await load();
  };
  const reveal = async () => {
    try {
      await mcpRevealConfig();
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };
  const config = paths?.config ?? "~/.morrowvane/mcp.json";

  return (
    <div className="pg mcp">
      <Panel accent="var(--violet)" labelledBy="mcp-title">
        <div className="panel-head">
          <h2 className="frame-title" id="mcp-title">
            ┤ MCP SERVERS<span className="dim"> · {servers.length}</span> ├
          </h2>
          <div className="row">
            <button type="button" className="btn sm" onClick={() => setEditing({ server: null })}>
              + Add server
            </button>
            <button type="button" className="btn sm ghost" title={paths?.claude_desktop} onClick={() => void doImport("claude_desktop")}>
              Import: Claude Desktop
            </button>
            <button type="button" className="btn sm ghost" title={paths?.claude_code} onClick={() => void doImport("claude_code")}>
              Import: Claude Code
            </button>
            <button type="button" className="btn sm ghost" title={config} onClick={() => void reveal()}>
              Config file
            </button>
          </div>
        </div>
        <div className="mcp-help muted">
          <div className="mint">$ cat HOW_MCP_WORKS</div>
          <p>
            A tool server is a program that offers tools. Morrowvane starts it over stdio, asks what tools it has, and lets the agent call them as{" "}
            <code>mcp__&lt;server&gt;__&lt;tool&gt;</code>. Turn on “MCP tools” when you launch an agent.
          </p>
          <p>
            enabled: the server is offered to new sessions. trusted: its calls skip the approval card, but only in Auto-approve edits sessions; untrusted servers ask
            before every call. Nothing is offered in Read only sessions.
          </p>
          <p>Claude Code cannot ask, so it only gets servers that are enabled and trusted. Codex is not supported.</p>
          <p>A server is a program running as you: only add ones you trust. Environment values are never shown.</p>
          <p>config: {config} (readable by you alone; same shape as Claude Desktop). stdio servers only.</p>
        </div>
        {note && (
          <div className="banner amber mcp-note" role="status">
            <pre>{note}</pre>
            <button type="button" className="icon" aria-label="Dismiss" onClick={() => setNote("")}>
              ×
            </button>
          </div>
        )}
        <ErrorBanner text={error} />
        <h3 className="sub-title">── Servers · {servers.length} ──</h3>
        {loaded && servers.length === 0 && (
          <p className="dim">(none yet) Press “+ Add server”, or import from Claude Desktop / Claude Code.</p>
        )}
        <ul className="mcp-list">
          {servers.map((s) => (
            <ServerCard
              key={s.name}
              s={s}
              busy={!!busy[s.name]}
              onConnect={() => void connect(s.name)}
              onDisconnect={() => void act(() => mcpDisconnect(s.name))}
              onFlags={(enabled, trusted) => void act(() => mcpSetFlags(s.name, enabled, trusted))}
              onEdit={() => setEditing({ server: s })}
              onDelete={() => setDeleting(s.name)}
            />
          ))}
        </ul>
      </Panel>
      {editing && (
        <EditDialog
          editing={editing.server}
          others={servers.map((s) => s.name).filter((n) => n !== editing.server?.name)}
          onCancel={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void load();
          }}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title={`Delete ${deleting}?`}
          body="Removes it from your MCP config file. The server program itself is not touched."
          cancelLabel="Cancel"
          confirmLabel="Delete server"
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            const name = deleting;
            setDeleting(null);
            void act(() => mcpDeleteServer(name));
          }}
        />
      )}
    </div>
  );
}
