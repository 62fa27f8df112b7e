// The lab's model list, shared by the lab, the model arena and the ideas page: every model with
// where it runs and what it can do (capabilities of local models read in parallel).

import { call } from "../../client/index";
import type { ModelEntry } from "../../client/types";

export interface LabModel {
  id: string;
  label: string;
  cloud: boolean;
  provider: string;
  toolsHint: boolean | null;
  caps: string[] | null;
  /** The list's own entry, for the shared model picker. */
  entry: ModelEntry;
}

/** Chat works when the capabilities are unknown, empty or include "completion". */
export const canChat = (m: LabModel): boolean => !m.caps || m.caps.length === 0 || m.caps.includes("completion");

/** Cloud: unless the provider says no; local: only with "tools" among the capabilities. */
export const toolCapable = (m: LabModel): boolean => (m.cloud ? m.toolsHint !== false : (m.caps ?? []).includes("tools"));

export async function loadLabModels(): Promise<LabModel[]> {
  const all = await call<ModelEntry[]>("list_all_models");
  return Promise.all(
    (Array.isArray(all) ? all : []).map(async (e): Promise<LabModel> => {
      const cloud = e.source === "cloud";
      let caps: string[] | null = null;
      if (!cloud) {
        try {
          const d = await call<{ capabilities?: unknown }>("model_details", { name: e.id });
          if (Array.isArray(d?.capabilities)) caps = d.capabilities.filter((c): c is string => typeof c === "string");
        } catch {
          caps = null;
        }
      }
      return {
        id: e.id,
        label: e.label || e.id,
        cloud,
        provider: e.provider_name || e.provider_id,
        toolsHint: typeof e.tools_hint === "boolean" ? e.tools_hint : null,
        caps,
        entry: e,
      };
    }),
  );
}
