// The first of the page's modules to run (the entry imports it before
// anything else): asks the host for the saved state and the sign-in status
// while the rest of the page's code is still being evaluated. The saved state
// is asked for first, so that it is in before the status lets the workspace
// be drawn.
import { askEarly } from "./lib/early";
import { checkAuth, loadAppState } from "./lib/host/commands";

askEarly(loadAppState, checkAuth);
