// A picture from a local file: the window's asset address, or in browser mode a blob address of
// the file fetched with the tab's key (see loadFileUrl).

import { useEffect, useState } from "react";
import { loadFileUrl } from "../client/index";

export function useFileUrl(path: string): string | undefined {
  const [url, setUrl] = useState<string | undefined>(undefined);
  useEffect(() => {
    let live = true;
    let release = () => {};
    loadFileUrl(path).then(
      (f) => {
        if (!live) return f.release();
        release = f.release;
        setUrl(f.url);
      },
      () => {
        if (live) setUrl(undefined);
      },
    );
    return () => {
      live = false;
      release();
    };
  }, [path]);
  return url;
}

export function FileImage({ path, alt = "" }: { path: string; alt?: string }) {
  const url = useFileUrl(path);
  return url ? <img src={url} alt={alt} /> : <img alt={alt} />;
}
