// The options of an arena's model choice: a blank first, then every model by its shown name.

import { modelDisplayName } from "../../ui/text";
import type { LabModel } from "../lab/labModels";

export function ModelOptions({ models }: { models: LabModel[] }) {
  return (
    <>
      <option value="">—</option>
      {models.map((m) => (
        <option key={m.id} value={m.id}>
          {m.cloud ? modelDisplayName(m.id) : m.id}
        </option>
      ))}
    </>
  );
}
