// The image models of a picker, one option group per provider.

import type { ImageModel } from "../../client/images";
import { groups } from "./imagesModel";

export function ImageModelOptions({ models }: { models: ImageModel[] }) {
  return (
    <>
      {groups(models).map((g) => (
        <optgroup key={g.label} label={g.label}>
          {g.models.map((m) => (
            <option key={m.id} value={m.id}>
              {m.label}
            </option>
          ))}
        </optgroup>
      ))}
    </>
  );
}
