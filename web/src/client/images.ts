// The image commands of the back end.

import { call } from "./index";

export type ImageModel = {
  id: string;
  model: string;
  label: string;
  provider_id: string;
  provider_name: string;
  supports_edit: boolean;
  aspect_ratios: string[];
  local: boolean;
};

export type LocalImageStatus = {
  provider_id: string;
  provider_name: string;
  base_url: string;
  ok: boolean;
  model_count: number;
  error: string | null;
};

export type ImageRecord = {
  id: string;
  path: string;
  prompt: string;
  model: string;
  provider_id: string;
  provider_name: string;
  created_at: string;
  aspect_ratio: string | null;
  input_images: string[];
  text_reply: string | null;
};

export type ImageRequest = {
  provider_id: string;
  model: string;
  prompt: string;
  aspect_ratio: string | null;
  count: number;
  input_images: string[] | null;
  seed?: number | null;
  negative_prompt?: string | null;
  steps?: number | null;
};

export const imageModels = () => call<ImageModel[]>("image_models");
export const localImageStatus = () => call<LocalImageStatus[]>("local_image_status");
export const localImageProgress = (providerId: string) =>
  call<{ progress: number; eta_secs: number | null } | null>("local_image_progress", { providerId });
export const generateImage = (req: ImageRequest) => call<ImageRecord[]>("generate_image", { req });
export const cancelImage = () => call<null>("cancel_image");
export const listImages = (limit = 60) => call<ImageRecord[]>("list_images", { limit });
export const deleteImage = (id: string) => call<null>("delete_image", { id });
export const revealImage = (id: string) => call<null>("reveal_image", { id });
export const imageDataUrl = (path: string) => call<string>("image_data_url", { path });
