// Boot order matters: the host calls the first screen waits for, then the
// libraries and the style sheet, the dictionaries and the starting language,
// the store, and the interface.
import "./first-calls";
import React from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import "./i18n";
import "./store";
import { AppRoot } from "./views/AppRoot";

const container = document.getElementById("root");
if (!container) throw new Error('the page has no element with the id "root"');

createRoot(container).render(
  <React.StrictMode>
    <AppRoot />
  </React.StrictMode>,
);
