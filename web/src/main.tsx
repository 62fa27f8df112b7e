import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./client/index";
import { App } from "./App";
import "./styles/base.css";
import "./styles/shell.css";
import "./styles/pages.css";

createRoot(document.getElementById("root") as HTMLElement).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
