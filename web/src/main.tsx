// Boot order matters: the host calls the first screen waits for, then the
// libraries and the style sheet, the dictionaries and the starting language,
// the store, and the interface.
import "./first-calls";
import React from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import "./i18n";
import "./store";
import { earlyAnswers } from "./lib/early";
import { alignEndlessAnimations } from "./lib/endlessAnimations";
import { AppRoot } from "./views/AppRoot";

/**
 * How long the first render waits for the saved state and the sign-in status.
 * The host answers in a few milliseconds, and the first screen is then the
 * right one at once instead of a splash that shows for a frame; a host that
 * takes longer gets the splash after this.
 */
const FIRST_ANSWERS_MS = 200;

alignEndlessAnimations();

const container = document.getElementById("root");
if (!container) throw new Error('the page has no element with the id "root"');

void earlyAnswers(FIRST_ANSWERS_MS).then(() =>
  createRoot(container).render(
    <React.StrictMode>
      <AppRoot />
    </React.StrictMode>,
  ),
);
