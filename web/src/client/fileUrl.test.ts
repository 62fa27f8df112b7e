import { afterEach, describe, expect, it, vi } from "vitest";
import { Bridge } from "./bridge";
import { fileUrl, loadFileUrl, useTransportForTests } from "./index";
import { PhoneApi } from "./phone";

describe("file addresses", () => {
  afterEach(() => useTransportForTests({}));
  const bridge = new Bridge(() => {});

  it("leaves data, blob and web addresses alone", () => {
    useTransportForTests({ bridge, native: true });
    for (const u of ["data:image/png;base64,AA", "blob:mv://app/1", "https://x/y.png"]) expect(fileUrl(u)).toBe(u);
  });

  it("turns a path into the window's asset address, every character encoded", () => {
    useTransportForTests({ bridge, native: true });
    expect(fileUrl("/home/u/.local/share/morrowvane/images/a b#1?.png")).toBe(
      "mv://asset/home%2Fu%2F.local%2Fshare%2Fmorrowvane%2Fimages%2Fa%20b%231%3F.png",
    );
  });

  it("gives browser mode the same form under /asset on its own origin", () => {
    useTransportForTests({ bridge });
    expect(fileUrl("/img/x.png")).toBe("/asset/img%2Fx.png");
  });

  it("passes paths through on the phone", () => {
    useTransportForTests({ phone: new PhoneApi(async () => new Response("")) });
    expect(fileUrl("/images/a.png")).toBe("/images/a.png");
  });
});

describe("files loaded for an element", () => {
  const bridge = new Bridge(() => {});
  type Keyed = Window & { __mvFetchFile?: (a: string) => Promise<Response> };
  afterEach(() => {
    useTransportForTests({});
    delete (window as Keyed).__mvFetchFile;
  });

  it("fetches browser mode's asset with the tab's key and shows it from a blob address", async () => {
    useTransportForTests({ bridge });
    const asked: string[] = [];
    (window as Keyed).__mvFetchFile = async (a) => {
      asked.push(a);
      return new Response("PNG", { status: 200 });
    };
    const made = vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:http://127.0.0.1/1");
    const revoked = vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const f = await loadFileUrl("/img/x.png");
    expect(asked).toEqual(["/asset/img%2Fx.png"]);
    expect(f.url).toBe("blob:http://127.0.0.1/1");
    f.release();
    expect(revoked).toHaveBeenCalledWith("blob:http://127.0.0.1/1");
    made.mockRestore();
    revoked.mockRestore();
    (window as Keyed).__mvFetchFile = async () => new Response("", { status: 401 });
    await expect(loadFileUrl("/img/x.png")).rejects.toThrow("The picture could not be loaded (HTTP 401).");
  });

  it("gives the window's asset address and other addresses as they are", async () => {
    (window as Keyed).__mvFetchFile = async () => {
      throw new Error("not asked");
    };
    useTransportForTests({ bridge, native: true });
    expect((await loadFileUrl("/img/x.png")).url).toBe("mv://asset/img%2Fx.png");
    useTransportForTests({ bridge });
    expect((await loadFileUrl("data:image/png;base64,AA")).url).toBe("data:image/png;base64,AA");
  });
});
