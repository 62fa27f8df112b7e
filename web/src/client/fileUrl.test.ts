import { afterEach, describe, expect, it } from "vitest";
import { Bridge } from "./bridge";
import { fileUrl, useTransportForTests } from "./index";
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
