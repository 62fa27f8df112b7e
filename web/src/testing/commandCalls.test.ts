import { readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { callsIn, frontEndCalls, mismatches, parseCatalogue } from "./commandCalls";

const web = resolve(__dirname, "..", "..");
const catalogue = parseCatalogue(readFileSync(join(web, "..", "src", "app", "command_catalogue.cpp"), "utf8"));

describe("the front end's command calls", () => {
  it("name only catalogued commands, with the catalogue's argument keys", () => {
    const calls = frontEndCalls(join(web, "src"), web);
    // The reader must see the calls at all: a few that are known to be there.
    const names = new Set(calls.flatMap((c) => c.names));
    for (const n of ["get_setting", "chat_send", "platform_save_text", "save_provider", "plugin:dialog|browse"]) expect(names).toContain(n);
    expect(catalogue.get("chat_send")?.required).toEqual(new Set(["chatId", "model", "messages", "options", "onEvent"]));
    expect(mismatches(calls, catalogue)).toEqual([]);
    // It reads every source file of the front end: several seconds on a loaded machine.
  }, 30_000);

  it("a call of a missing command, an unknown key or a missing key is named", () => {
    const fixture = `
      import { call } from "../client/index";
      export const a = () => call("get_settings", { key: "x" });
      export const b = (key: string) => call<null>("get_setting", { key, fallback: 1 });
      export const c = () => call("set_setting", { key: "x" });
      export const d = (k: string | null) => call("save_provider", k === null ? { config: 1 } : { config: 1, apiKey: k });
      export const e = (o: object) => call("list_activity", o);
      export const f = (on: boolean) => call(on ? "plugin:autostart|enable" : "remote_pair_nope");
      export const g = () => bridge.call("pull_model", { name: "x", onProgress: ch });
      export const h = (x: unknown) => fn.call(x, 1);
    `;
    expect(mismatches(callsIn(fixture, "fixture.ts"), catalogue)).toEqual([
      "fixture.ts:3: get_settings is not in the command catalogue",
      "fixture.ts:4: get_setting has no argument key fallback",
      "fixture.ts:5: set_setting needs the argument key value",
      "fixture.ts:7: list_activity: the arguments must be written as an object of named keys",
      "fixture.ts:8: remote_pair_nope is not in the command catalogue",
    ]);
  });
});
