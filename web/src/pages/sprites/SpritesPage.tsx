// The sprite lab: ASCII creatures drawn frame by frame on a grid, or sketched by a model, saved
// as the user's sprites for the studio's scenes.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { useBlocker, useNavigate } from "react-router";
import { CREATURE_ART } from "../../ascii/creatureArt";
import { CREATURES, deleteSprite, listSprites, saveSprite, type CustomSprite } from "../../ascii/creatures";
import { SpriteThumb } from "../../ascii/SpriteThumb";
import { errorText } from "../../client/index";
import { Panel } from "../../ui/components";
import { ConfirmDialog } from "../../ui/Dialog";
import { Gallery } from "../../ui/Gallery";
import { useAlive } from "../useAlive";
import { spriteSlug } from "./slug";
import {
  applyDrawing,
  browserItems,
  copyName,
  fromCreature,
  fromStored,
  MAX_H,
  MAX_W,
  MIN_H,
  MIN_W,
  newDoc,
  resizeDoc,
  savingForm,
  spriteNumbers,
  thumbFont,
  UNDO_LIMIT,
  unsavedText,
  type FramesEdit,
  type Grid,
  type SpriteDoc,
  type SpriteItem,
  type Track,
} from "./spriteLab";
import { Preview } from "./SpriteGrid";
import { DrawPanel } from "./DrawPanel";
import { SpriteEditor } from "./SpriteEditor";
import { SpriteLibrary } from "./SpriteLibrary";
import { BrowserSide } from "./BrowserSide";
import "../studio/studio.css";
import "./sprites.css";

type SaveResult = "saved" | "clash" | "failed" | "unnamed";
type Dialog =
  | { kind: "clash"; slug: string }
  | { kind: "delete"; sprite: CustomSprite; title?: string }
  | { kind: "unsaved"; then: () => void; stay?: () => void };

export function SpritesPage() {
  const alive = useAlive();
  const navigate = useNavigate();
  const [doc, setDocState] = useState<SpriteDoc>(newDoc);
  const docRef = useRef(doc);
  const [saved, setSaved] = useState(() => JSON.stringify(newDoc()));
  const [stored, setStored] = useState<CustomSprite[]>([]);
  const [track, setTrack] = useState<Track>("move");
  const [frameNo, setFrameNo] = useState(0);
  const [walk, setWalk] = useState(true);
  const [cursor, setCursor] = useState<{ r: number; c: number } | null>(null);
  const [undo, setUndo] = useState<string[]>([]);
  const [status, setStatus] = useState("");
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [browsing, setBrowsing] = useState(false);

  const setDoc = (next: SpriteDoc) => {
    docRef.current = next;
    setDocState(next);
  };
  const dirty = JSON.stringify(doc) !== saved;
  const clash = (d: SpriteDoc) => {
    const id = spriteSlug(d.name);
    return stored.some((s) => s.id === id) && d.id !== id;
  };

  const reload = useCallback(async () => {
    try {
      const list = await listSprites();
      if (alive.current) setStored(list);
      return list;
    } catch (e) {
      if (alive.current) setStatus(`could not read sprites: ${errorText(e)}`);
      return null;
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [reload]);
  useEffect(() => {
    if (!status) return;
    const t = setTimeout(() => alive.current && setStatus(""), 3000);
    return () => clearTimeout(t);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [status]);
  useEffect(() => {
    if (!dirty) return;
    const onLeave = (e: BeforeUnloadEvent) => e.preventDefault();
    window.addEventListener("beforeunload", onLeave);
    return () => window.removeEventListener("beforeunload", onLeave);
  }, [dirty]);
  const blocker = useBlocker(({ currentLocation, nextLocation }) => dirty && currentLocation.pathname !== nextLocation.pathname);
  useEffect(() => {
    if (blocker.state === "blocked") setDialog({ kind: "unsaved", then: () => blocker.proceed(), stay: () => blocker.reset() });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [blocker.state]);

  // ---- editing ----

  const snapshot = () => {
    // Taken now: the updater runs at the next render, after the change it guards.
    const before = JSON.stringify(docRef.current);
    setUndo((u) => [...u, before].slice(-UNDO_LIMIT));
  };
  const edit = (change: (d: SpriteDoc) => SpriteDoc, snap = true) => {
    if (snap) snapshot();
    setDoc(change(docRef.current));
  };
  const editFrame = (change: (f: Grid) => Grid, snap = true) =>
    edit((d) => {
      const list = d.tracks[track] ?? d.tracks.move!;
      const i = Math.min(frameNo, list.length - 1);
      return { ...d, tracks: { ...d.tracks, [track]: list.map((f, k) => (k === i ? change(f) : f)) } };
    }, snap);
  const setFrames = (t: Track, { list, at }: FramesEdit) => {
    edit((d) => {
      const tracks = { ...d.tracks };
      if (list) tracks[t] = list;
      else delete tracks[t];
      return { ...d, tracks };
    });
    setTrack(list ? t : "move");
    setFrameNo(list ? at : 0);
  };
  const undoLast = () => {
    const last = undo[undo.length - 1];
    if (!last) return;
    const prev = JSON.parse(last) as SpriteDoc;
    setUndo((u) => u.slice(0, -1));
    setDoc(prev);
    const t = prev.tracks[track] ? track : "move";
    setTrack(t);
    setFrameNo((n) => Math.min(n, (prev.tracks[t]?.length ?? 1) - 1));
  };
  const resize = (w: number, h: number) => edit((d) => resizeDoc(d, Math.min(MAX_W, Math.max(MIN_W, w)), Math.min(MAX_H, Math.max(MIN_H, h))));

  // ---- the library ----

  const load = (next: SpriteDoc, savedCopy: SpriteDoc) => {
    setDoc(next);
    setSaved(JSON.stringify(savedCopy));
    setUndo([]);
    setTrack("move");
    setFrameNo(0);
    setCursor(null);
  };
  const guard = (then: () => void) => (dirty ? setDialog({ kind: "unsaved", then }) : then());
  const openStored = (s: CustomSprite) => {
    const d = fromStored(s);
    load(d, d);
  };
  const openCreature = (id: string) => {
    const c = CREATURES.find((x) => x.id === id);
    const art = CREATURE_ART[id];
    if (c && art) load(fromCreature(c, art), newDoc());
  };

  const save = async (overwrite = false): Promise<SaveResult> => {
    const d = docRef.current;
    if (!d.name.trim()) {
      setStatus("name the sprite before saving");
      return "unnamed";
    }
    if (!overwrite && clash(d)) return "clash";
    const form = savingForm(d);
    try {
      await saveSprite(form);
      const done = { ...docRef.current, id: form.id };
      setDoc(done);
      setSaved(JSON.stringify(done));
      setStatus(`saved as ${form.id}.json`);
      await reload();
      return "saved";
    } catch (e) {
      setStatus(`save failed: ${errorText(e)}`);
      return "failed";
    }
  };
  const saveButton = async () => {
    if ((await save()) === "clash") setDialog({ kind: "clash", slug: spriteSlug(docRef.current.name) });
  };

  const saveCopy = async (form: CustomSprite) => {
    try {
      await saveSprite(form);
      await reload();
      return true;
    } catch {
      setStatus("duplicate failed");
      return false;
    }
  };
  const duplicate = (s: CustomSprite) => saveCopy({ ...s, ...copyName(s.name, stored.map((x) => x.id)) });
  const duplicateCreature = async (id: string) => {
    const c = CREATURES.find((x) => x.id === id);
    const art = CREATURE_ART[id];
    if (!c || !art) return false;
    const form = savingForm(fromCreature(c, art));
    return stored.some((s) => s.id === form.id) ? duplicate(form) : saveCopy(form);
  };
  const remove = async (s: CustomSprite) => {
    setDialog(null);
    try {
      await deleteSprite(s.id);
      if (docRef.current.id === s.id) setDoc({ ...docRef.current, id: null });
    } catch (e) {
      setStatus(`delete failed: ${errorText(e)}`);
    }
    await reload();
  };

  const sendToStudio = async () => {
    const d = docRef.current;
    if (dirty && d.name.trim() && !clash(d) && (await save()) !== "saved") return;
    navigate("/studio");
  };

  // ---- the creature browser ----

  const items = useMemo(() => {
    const catalogue = CREATURES.filter((c) => CREATURE_ART[c.id]).map((c) => ({ creature: c, art: CREATURE_ART[c.id]! }));
    return browserItems(catalogue, stored, spriteNumbers(stored.map((s) => s.id)));
  }, [stored]);


  return (
    <div className="sprites-page">
      <p className="hint sprite-help">
        <span className="label">$ sprite --help</span> draw on the grid · or describe a creature and let a model sketch it · save, then add it in ASCII Studio
      </p>
      <div className="sprite-columns">
        <SpriteLibrary
          stored={stored}
          openId={doc.id}
          onNew={() => guard(() => load(newDoc(), newDoc()))}
          onBrowse={() => setBrowsing(true)}
          onCreature={(id) => guard(() => openCreature(id))}
          onOpen={(s) => guard(() => openStored(s))}
          onDuplicate={(s) => void duplicate(s)}
          onDelete={(s) => setDialog({ kind: "delete", sprite: s })}
        />

        <SpriteEditor
          doc={doc}
          edit={edit}
          editFrame={editFrame}
          setFrames={setFrames}
          resize={resize}
          undoCount={undo.length}
          undoLast={undoLast}
          track={track}
          setTrack={setTrack}
          frameNo={frameNo}
          setFrameNo={setFrameNo}
          cursor={cursor}
          setCursor={setCursor}
          status={status}
          dirty={dirty}
          onSave={() => void saveButton()}
          onStudio={() => void sendToStudio()}
        />

        <div className="sprite-side">
          <Panel title="PREVIEW">
            <Preview doc={doc} track={track} walk={walk} />
            <label className="check">
              <input type="checkbox" checked={walk} onChange={(e) => setWalk(e.currentTarget.checked)} /> WALK L/R
            </label>
          </Panel>
          <DrawPanel
            onDrawn={(made, w, h, subject) => {
              edit((d) => applyDrawing(d, made, w, h, subject));
              setTrack("move");
              setFrameNo(0);
            }}
            setStatus={setStatus}
          />
        </div>
      </div>

      {browsing && (
        <Gallery<SpriteItem>
          storageKey="sprites"
          title="CREATURES"
          items={items}
          categories={["BUILT-IN", "YOURS"]}
          preview={(it, big) => <SpriteThumb sprite={it.sprite} live fontSize={thumbFont(it.sprite, big)} />}
          side={(it) => (
            <BrowserSide
              item={it}
              onEdit={() => {
                setBrowsing(false);
                guard(() => (it.stored ? openStored(it.stored) : it.creature && openCreature(it.creature.id)));
              }}
              onDuplicate={() => (it.stored ? duplicate(it.stored) : it.creature ? duplicateCreature(it.creature.id) : Promise.resolve(false))}
              onDelete={it.stored ? () => setDialog({ kind: "delete", sprite: it.stored!, title: it.title }) : undefined}
            />
          )}
          onClose={() => setBrowsing(false)}
        />
      )}

      {dialog?.kind === "clash" && (
        <ConfirmDialog
          title={`A sprite named "${dialog.slug}" already exists. Overwrite it?`}
          body=""
          confirmLabel="Overwrite"
          cancelLabel="Cancel"
          onConfirm={() => {
            setDialog(null);
            void save(true);
          }}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog?.kind === "delete" && (
        <ConfirmDialog
          title={`Delete ${dialog.title ?? dialog.sprite.name}?`}
          body={`${dialog.title ? dialog.title : "It"} will be removed from ~/.morrowvane/sprites. This can't be undone.`}
          confirmLabel={dialog.title ? `Delete ${dialog.title}` : "Delete"}
          cancelLabel="Cancel"
          onConfirm={() => void remove(dialog.sprite)}
          onCancel={() => setDialog(null)}
        />
      )}
      {dialog?.kind === "unsaved" && (
        <ConfirmDialog
          title={`Save changes to "${doc.name}" first?`}
          body={unsavedText(undo.length)}
          confirmLabel="Save and switch"
          cancelLabel="Keep editing"
          danger={false}
          other={{
            label: "Discard changes",
            onChoose: () => {
              setDialog(null);
              dialog.then();
            },
          }}
          onConfirm={async () => {
            setDialog(null);
            const d = docRef.current;
            if (clash(d)) {
              setStatus("a sprite with that name exists; press SAVE to choose");
              dialog.stay?.();
              return;
            }
            if ((await save()) === "saved") dialog.then();
            else dialog.stay?.();
          }}
          onCancel={() => {
            setDialog(null);
            dialog.stay?.();
          }}
        />
      )}
    </div>
  );
}
