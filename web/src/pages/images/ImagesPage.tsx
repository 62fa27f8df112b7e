import { useCallback, useEffect, useRef, useState, type DragEvent } from "react";
import { useNavigate } from "react-router";
import { getSetting, setSetting } from "../../client/core";
import {
  cancelImage,
  deleteImage,
  generateImage,
  imageDataUrl,
  imageModels,
  listImages,
  localImageProgress,
  localImageStatus,
  revealImage,
  type ImageModel,
  type ImageRecord,
  type LocalImageStatus,
} from "../../client/images";
import { errorText, isNative } from "../../client/index";
import { Panel } from "../../ui/components";
import { ModalBox } from "../../ui/Dialog";
import { pickPaths } from "../../ui/picker";
import { useWindowDrops } from "../../ui/windowDrops";
import { useAlive } from "../useAlive";
import { addInputs, applyPrefs, cut, inputName, progressText, readDropped, type InputPicture } from "./imagesModel";
import { ImageModelOptions } from "./ImageModelOptions";
import "./images.css";

// A stored picture, shown through a data address (browser mode has no file access).
function Picture({ record, onOpen }: { record: ImageRecord; onOpen?: () => void }) {
  const [src, setSrc] = useState("");
  useEffect(() => {
    let live = true;
    imageDataUrl(record.path).then(
      (u) => live && setSrc(u),
      () => live && setSrc(""),
    );
    return () => {
      live = false;
    };
  }, [record.path]);
  return (
    <button className="image-tile-picture" onClick={onOpen} aria-label={cut(record.prompt, 60)}>
      {src ? <img src={src} alt={cut(record.prompt, 60)} /> : <span className="image-tile-empty" />}
    </button>
  );
}

export function ImagesPage() {
  const alive = useAlive();
  const navigate = useNavigate();
  const [models, setModels] = useState<ImageModel[] | null>(null);
  const [status, setStatus] = useState<LocalImageStatus[]>([]);
  const [gallery, setGallery] = useState<ImageRecord[] | null>(null);
  const [modelId, setModelId] = useState<string | null>(null);
  const [ratio, setRatio] = useState<string | null>(null);
  const [count, setCount] = useState(1);
  const [prompt, setPrompt] = useState("");
  const [negative, setNegative] = useState("");
  const [steps, setSteps] = useState("");
  const [seed, setSeed] = useState("");
  const [busy, setBusy] = useState(false);
  const [started, setStarted] = useState(0);
  const [now, setNow] = useState(Date.now());
  const [progress, setProgress] = useState<string | null>(null);
  const [results, setResults] = useState<ImageRecord[] | null>(null);
  const [viewed, setViewed] = useState<ImageRecord | null>(null);
  const [pending, setPending] = useState<ImageRecord | null>(null);
  const [copied, setCopied] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState("");
  const [inputs, setInputs] = useState<InputPicture[]>([]);
  const [dropping, setDropping] = useState(false);
  const dragDepth = useRef(0);
  const modelRef = useRef<string | null>(null);
  modelRef.current = modelId;

  const model = models?.find((m) => m.id === modelId) ?? null;
  const down = status.filter((s) => !s.ok);

  const loadModels = useCallback(async (keep: boolean) => {
    const [m, s] = await Promise.all([imageModels(), localImageStatus().catch(() => [] as LocalImageStatus[])]);
    if (!alive.current) return m;
    setModels(m);
    setStatus(s);
    if (keep) setModelId((cur) => (cur && m.some((x) => x.id === cur) ? cur : (m[0]?.id ?? null)));
    return m;
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const clock = setInterval(() => setNow(Date.now()), 200);
    (async () => {
      try {
        const [m, g] = await Promise.all([loadModels(false), listImages(60)]);
        if (!alive.current) return;
        setGallery(g);
        const prefs = applyPrefs(m, await getSetting("image_prefs").catch(() => null));
        if (!alive.current) return;
        setModelId(prefs.model);
        setRatio(prefs.ratio);
        setCount(prefs.count);
      } catch (e) {
        if (alive.current) setError(errorText(e));
      }
    })();
    return () => clearInterval(clock);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The local server's progress, once a second while it draws.
  useEffect(() => {
    if (!busy || !model?.local) return;
    const provider = model.provider_id;
    const poll = setInterval(() => {
      localImageProgress(provider).then(
        (p) => alive.current && setProgress(progressText(p)),
        () => {},
      );
    }, 1000);
    return () => clearInterval(poll);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [busy, model?.local, model?.provider_id]);

  const chooseModel = (id: string) => {
    setModelId(id);
    const m = models?.find((x) => x.id === id);
    if (ratio && !m?.aspect_ratios.includes(ratio)) setRatio(null);
  };

  const inputsRef = useRef(inputs);
  inputsRef.current = inputs;
  const busyRef = useRef(busy);
  busyRef.current = busy;
  const addPictures = async (paths: string[], names: Record<string, string> = {}, refusedFirst = "") => {
    const { added, error: refused } = addInputs(inputsRef.current, paths);
    setError(refusedFirst || refused);
    if (!added.length) return;
    const withPreviews = await Promise.all(
      added.map(async (path) => ({
        path,
        name: names[path] ?? inputName(path),
        src: path.startsWith("data:") ? path : await imageDataUrl(path).catch(() => ""),
      })),
    );
    if (alive.current) setInputs((cur) => [...cur, ...withPreviews.filter((p) => !cur.some((c) => c.path === p.path))].slice(0, 4));
  };

  // Files dropped on the page: the window gives their paths; a browser gives only their bytes,
  // which travel as data addresses.
  useWindowDrops(setDropping, (paths) => {
    if (!busyRef.current) void addPictures(paths);
  });
  const withFiles = (e: DragEvent<HTMLDivElement>) => !isNative() && [...e.dataTransfer.types].includes("Files");
  const browserDrop = {
    onDragEnter: (e: DragEvent<HTMLDivElement>) => {
      if (!withFiles(e)) return;
      dragDepth.current++;
      setDropping(true);
    },
    onDragOver: (e: DragEvent<HTMLDivElement>) => {
      if (!withFiles(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = busy || inputs.length >= 4 ? "none" : "copy";
    },
    onDragLeave: (e: DragEvent<HTMLDivElement>) => {
      if (!withFiles(e)) return;
      dragDepth.current = Math.max(0, dragDepth.current - 1);
      if (dragDepth.current === 0) setDropping(false);
    },
    onDrop: (e: DragEvent<HTMLDivElement>) => {
      if (!withFiles(e)) return;
      e.preventDefault();
      dragDepth.current = 0;
      setDropping(false);
      if (busy) return;
      const files = [...e.dataTransfer.files];
      readDropped(files, 4 - inputsRef.current.length).then(
        (d) => {
          if (alive.current) void addPictures(d.paths, d.names, d.error);
        },
        (err) => {
          if (alive.current) setError(errorText(err));
        },
      );
    },
  };

  const choose = async () => {
    try {
      await addPictures(await pickPaths("Choose images to edit", false, ["png", "jpg", "jpeg", "webp"]));
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  const generate = async () => {
    if (!model || !prompt.trim() || busy) return;
    setBusy(true);
    setStarted(Date.now());
    setError("");
    setResults(null);
    setProgress(null);
    void setSetting("image_prefs", { model: model.id, ratio, count }).catch(() => {});
    const n = (t: string) => (t.trim() !== "" && Number.isFinite(Number(t)) ? Math.round(Number(t)) : null);
    try {
      const made = await generateImage({
        provider_id: model.provider_id,
        model: model.model,
        prompt: prompt.trim(),
        aspect_ratio: ratio,
        count,
        input_images: inputs.length ? inputs.map((i) => i.path) : null,
        ...(model.local
          ? { steps: (n(steps) ?? 0) > 0 ? n(steps) : null, seed: n(seed), negative_prompt: negative.trim() || null }
          : {}),
      });
      if (!alive.current) return;
      setResults(made);
      setGallery((g) => [...[...made].reverse(), ...(g ?? [])]);
    } catch (e) {
      const text = errorText(e);
      if (alive.current && text !== "Cancelled.") setError(text);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const remove = async (r: ImageRecord) => {
    setPending(null);
    try {
      await deleteImage(r.id);
      if (!alive.current) return;
      setGallery((g) => (g ?? []).filter((x) => x.id !== r.id));
      setResults((x) => (x ? x.filter((y) => y.id !== r.id) : x));
      setViewed((v) => (v?.id === r.id ? null : v));
    } catch (e) {
      if (alive.current) setError(errorText(e));
    }
  };

  const copy = (r: ImageRecord) => {
    void navigator.clipboard?.writeText(r.prompt).catch(() => {});
    setCopied(r.id);
    setTimeout(() => alive.current && setCopied(null), 1200);
  };

  const actions = (r: ImageRecord) => (
    <div className="image-actions">
      <button onClick={() => copy(r)}>{copied === r.id ? "COPIED" : "COPY PROMPT"}</button>
      <button disabled={inputs.length >= 4} onClick={() => void addPictures([r.path])}>
        USE AS INPUT
      </button>
      <button onClick={() => revealImage(r.id).catch((e) => alive.current && setError(errorText(e)))}>REVEAL</button>
      <button onClick={() => setPending(r)}>DELETE</button>
    </div>
  );

  const seconds = Math.max(0, Math.floor((now - started) / 1000));

  if (models && models.length === 0) {
    return (
      <div className="images-page">
        <Panel title={down.length ? "LOCAL IMAGE SERVER NOT RUNNING" : "NO IMAGE PROVIDER YET"}>
          <pre className="image-setup-box">▍ add a model to start drawing.</pre>
          <p>
            Draw for free on this computer with Draw Things or Stable Diffusion WebUI (or a compatible server such as SD.Next),
            added as a LOCAL provider: add "Draw Things / Stable Diffusion WebUI", no key; in Draw Things turn on Settings › API
            Server with protocol HTTP. Or use hosted Google Gemini or OpenAI: choose the preset, paste the key, save. Your key
            stays in the system keyring. Come back here.
          </p>
          <button onClick={() => navigate("/settings")}>OPEN SETTINGS › PROVIDERS</button>
          {down.map((s) => (
            <p key={s.provider_id} className="error-line">
              {s.error}
            </p>
          ))}
          <button
            disabled={checking}
            onClick={async () => {
              setChecking(true);
              try {
                await loadModels(true);
              } catch (e) {
                if (alive.current) setError(errorText(e));
              } finally {
                if (alive.current) setChecking(false);
              }
            }}
          >
            CHECK AGAIN
          </button>
          {error && <p className="error-line">{error}</p>}
        </Panel>
      </div>
    );
  }

  return (
    <div className="images-page" {...browserDrop}>
      {dropping && (
        <div className="image-drop-overlay" aria-hidden="true">
          Drop images to edit them
        </div>
      )}
      {down.length > 0 && (
        <div className="image-down">
          {down.map((s) => (
            <p key={s.provider_id} className="error-line">
              {s.error}
            </p>
          ))}
          <button disabled={checking} onClick={() => void loadModels(true)}>
            CHECK AGAIN
          </button>
        </div>
      )}
      <Panel title="COMPOSE">
        <label>
          Prompt
          <textarea
            aria-label="Prompt"
            placeholder={inputs.length ? "Describe the change to make to your image(s)…" : "Describe the image you want…"}
            value={prompt}
            onChange={(e) => setPrompt(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && (e.metaKey || e.ctrlKey) && !e.nativeEvent.isComposing) void generate();
            }}
          />
        </label>
        <label>
          Model
          <select aria-label="Model" value={modelId ?? ""} onChange={(e) => chooseModel(e.target.value)}>
            <ImageModelOptions models={models ?? []} />
          </select>
        </label>
        <label>
          Aspect ratio
          <select aria-label="Aspect ratio" value={ratio ?? ""} onChange={(e) => setRatio(e.target.value || null)}>
            <option value="">AUTO</option>
            {(model?.aspect_ratios ?? []).map((r) => (
              <option key={r} value={r}>
                {r}
              </option>
            ))}
          </select>
        </label>
        <label>
          Images
          <select aria-label="Images" value={count} onChange={(e) => setCount(Number(e.target.value))}>
            {[1, 2, 3, 4].map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <div className="image-inputs">
          <span>Edit an image (optional)</span>
          <p>
            Drop images here or{" "}
            <button disabled={busy || inputs.length >= 4} onClick={() => void choose()}>
              choose files
            </button>{" "}
            · PNG, JPEG, WebP
          </p>
          {inputs.map((i) => (
            <span key={i.path} className="image-input">
              {i.src && <img src={i.src} alt="" />}
              {i.name}
              <button
                aria-label={`Remove ${i.name}`}
                disabled={busy}
                onClick={() => setInputs((cur) => cur.filter((x) => x.path !== i.path))}
              >
                ✕
              </button>
            </span>
          ))}
        </div>
        {model?.local && (
          <fieldset className="image-advanced">
            <legend>Advanced (optional)</legend>
            <input aria-label="Negative prompt" placeholder="What to keep out, e.g. blurry, extra fingers" value={negative} onChange={(e) => setNegative(e.target.value)} />
            <input aria-label="Steps" placeholder="server default" value={steps} onChange={(e) => setSteps(e.target.value)} />
            <input aria-label="Seed" placeholder="random" value={seed} onChange={(e) => setSeed(e.target.value)} />
            <p>Empty fields use what is set in {model.provider_name}. With several images, each gets the next seed.</p>
          </fieldset>
        )}
        <p className="image-note">
          {model?.local ? "Runs on this computer. Your prompt and images stay here." : model ? `☁ Your prompt and any input images are sent to ${model.provider_name}.` : ""}
        </p>
        <div className="image-go">
          <button disabled={!model || !prompt.trim() || busy} onClick={() => void generate()}>
            {busy ? ` GENERATING · ${seconds}s` : `${inputs.length ? "▶ EDIT" : "▶ GENERATE"}${count > 1 ? ` ×${count}` : ""}`}
          </button>
          {busy && <button onClick={() => void cancelImage().catch(() => {})}>CANCEL</button>}
        </div>
        {busy && (
          <p className="image-progress" role="status">
            {model?.local
              ? (progress ??
                `Local drawing can take from seconds to a few minutes${count > 1 ? " per image" : ""}, depending on your computer and the model. You can also watch it in ${model.provider_name}.`)
              : "Images usually take 10–60 seconds."}
          </p>
        )}
        {error && <p className="error-line">{error}</p>}
      </Panel>
      <Panel title="RESULTS">
        {!results && !busy && <p>Your new images appear here and are saved to the gallery.</p>}
        {busy && (
          <p className="image-placeholder">
            {inputs.length ? "Editing" : "Generating"} with {model?.label}… {((now - started) / 1000).toFixed(1)}s
          </p>
        )}
        <div className="image-grid">
          {(results ?? []).map((r) => (
            <div key={r.id} className="image-tile">
              <Picture record={r} onOpen={() => setViewed(r)} />
            </div>
          ))}
        </div>
      </Panel>
      <Panel title={`GALLERY${gallery ? ` (${gallery.length})` : ""}`}>
        {!gallery && <p>loading…</p>}
        {gallery && gallery.length === 0 && <p>Nothing generated yet.</p>}
        <div className="image-grid">
          {(gallery ?? []).map((r) => (
            <div key={r.id} className="image-tile">
              <Picture record={r} onOpen={() => setViewed(r)} />
              <span title={r.prompt}>{cut(r.prompt, 48)}</span>
              {actions(r)}
            </div>
          ))}
        </div>
      </Panel>
      {viewed && (
        <ModalBox onCancel={() => setViewed(null)} className="image-viewer" role="dialog" aria-modal="true" aria-label="Image">
          <Picture record={viewed} />
          <h3>PROMPT</h3>
          <p>{viewed.prompt}</p>
          <p>
            {viewed.model} · {viewed.provider_name}
            {viewed.provider_id === "local" ? " (on this computer)" : ""}
            {viewed.aspect_ratio ? ` · ${viewed.aspect_ratio}` : ""}
          </p>
          {viewed.text_reply && (
            <>
              <h3>MODEL NOTE</h3>
              <p>{viewed.text_reply}</p>
            </>
          )}
          {actions(viewed)}
          <button onClick={() => setViewed(null)}>CLOSE ✕</button>
        </ModalBox>
      )}
      {pending && (
        <div className="image-confirm" role="alertdialog" onKeyDown={(e) => e.key === "Escape" && setPending(null)}>
          <p>Delete “{cut(pending.prompt, 60)}”?</p>
          <p>This image ({pending.model}) and its details file will be removed from this computer.</p>
          <button onClick={() => setPending(null)}>Keep it</button>
          <button onClick={() => void remove(pending)}>Delete</button>
        </div>
      )}
    </div>
  );
}
