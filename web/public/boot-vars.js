// Runs before the first paint: puts the palette saved by the last session on the root element,
// so the page never flashes the wrong colours. The module code re-applies the full appearance
// once it has loaded.
(function (global) {
  "use strict";
  function applyStoredVars(storage, root) {
    var text = storage.getItem("mv.vars");
    if (!text) return false;
    var saved = JSON.parse(text);
    if (!saved || typeof saved !== "object" || !saved.vars || typeof saved.vars !== "object") return false;
    var vars = saved.vars;
    for (var name in vars) {
      if (!Object.prototype.hasOwnProperty.call(vars, name)) continue;
      var value = vars[name];
      if (name.slice(0, 2) !== "--" || typeof value !== "string") continue;
      root.style.setProperty(name, value);
    }
    // The root's own background follows the base colour, so the first paint is already the
    // user's (the style sheet's default is the same dark base).
    if (typeof vars["--base"] === "string") root.style.setProperty("background", vars["--base"]);
    var light = saved.light === true;
    root.setAttribute("data-light", light ? "1" : "0");
    root.style.setProperty("color-scheme", light ? "light" : "dark");
    return true;
  }
  global.__mvApplyStoredVars = applyStoredVars;
  try {
    applyStoredVars(global.localStorage, global.document.documentElement);
  } catch (e) {
    // Storage blocked or unreadable: the style sheet's defaults stand.
  }
})(this);
