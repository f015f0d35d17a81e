import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import i18n from "@/i18n";
import { askEarly, resetEarly } from "@/lib/early";
import { useAppStore } from "@/store";
import { checkAuth, loadAppState, parseAuthStatus } from "@/lib/host/commands";
import { AUTH_POLL_MS, AuthGate } from "./AuthGate";
import { installBridge, removeBridge, resetStore, settle, type FakeBridge } from "./test-support/bridge";

let host: FakeBridge;
const signedOut = (path = "/home/ana/.nalvocode/auth.json") =>
  JSON.stringify({ authenticated: false, file_exists: false, path });
const signedIn = (email = "ana.lima@example.com") =>
  JSON.stringify({ authenticated: true, email, path: "/home/ana/.nalvocode/auth.json", provider: "nalvo" });

function mountGate() {
  return render(
    <AuthGate>
      <div>the workspace</div>
    </AuthGate>,
  );
}

/** Mounts signed out, with the first status check answered. */
async function mountSignedOut() {
  host.on("check_auth", () => signedOut());
  mountGate();
  await settle();
  expect(screen.getByRole("button", { name: /Continue with Nalvo/ })).toBeEnabled();
}

async function tick(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

beforeEach(async () => {
  host = installBridge();
  resetStore();
  await i18n.changeLanguage("en");
});

afterEach(() => {
  vi.useRealTimers();
  removeBridge();
  resetEarly();
});

describe("status answers", () => {
  it.each([
    ["boolean true", signedIn(), true],
    ["the text true", JSON.stringify({ authenticated: "true", path: "/p" }), false],
    ["false", signedOut(), false],
    ["not JSON", "{oops", null],
    ["a JSON list", "[true]", null],
  ])("%s", (_label, text, expected) => {
    const parsed = parseAuthStatus(text);
    expect(parsed === null ? null : parsed.authenticated).toBe(expected);
  });

  it.each([
    ["signed in", () => signedIn(), "the workspace"],
    ["signed out", () => signedOut(), "Continue with Nalvo"],
    ["authenticated as text", () => JSON.stringify({ authenticated: "true" }), "Continue with Nalvo"],
    ["a failing check", () => Promise.reject("boom"), "Continue with Nalvo"],
    ["an answer that is not JSON", () => "<html>", "Continue with Nalvo"],
  ])("the splash gives way to the right screen on %s", async (_label, answer, shown) => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    host.on("check_auth", async () => {
      await gate;
      return answer();
    });
    mountGate();
    expect(screen.getByText("Checking authentication…")).toBeInTheDocument();
    expect(screen.getByText("NC")).toBeInTheDocument();
    release();
    await settle();
    expect(screen.queryByText("Checking authentication…")).not.toBeInTheDocument();
    expect(screen.getByText(shown)).toBeInTheDocument();
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    // The status check at start never touches the stored e-mail.
    expect(useAppStore.getState().userEmail).toBe("");
  });
});

describe("the status asked for when the page starts", () => {
  it.each([
    ["signed in", () => signedIn(), "the workspace"],
    ["signed out", () => signedOut(), "Continue with Nalvo"],
    ["a failing check", () => Promise.reject("boom"), "Continue with Nalvo"],
  ])("answered before the gate first draws (%s): no splash, and the host is asked once", async (_label, answer, shown) => {
    host.on("check_auth", answer);
    askEarly(loadAppState, checkAuth);
    await settle();
    mountGate();
    expect(screen.queryByText("Checking authentication…")).not.toBeInTheDocument();
    expect(screen.getByText(shown)).toBeInTheDocument();
    await settle();
    expect(screen.getByText(shown)).toBeInTheDocument();
    expect(host.callsOf("check_auth")).toHaveLength(1);
  });

  it("not answered yet when the gate first draws: the splash until it is, still one check", async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    host.on("check_auth", async () => {
      await held;
      return signedIn();
    });
    askEarly(loadAppState, checkAuth);
    mountGate();
    expect(screen.getByText("Checking authentication…")).toBeInTheDocument();
    release();
    await settle();
    expect(screen.getByText("the workspace")).toBeInTheDocument();
    expect(host.callsOf("check_auth")).toHaveLength(1);
  });
});

describe("signing in", () => {
  it("walks from the button through the browser link to the workspace and stores the e-mail", async () => {
    vi.useFakeTimers();
    await mountSignedOut();
    host.on("login", () => null);
    host.on("open_url", () => null);

    fireEvent.click(screen.getByRole("button", { name: /Continue with Nalvo/ }));
    host.emit("auth:login-started", { bin: "/usr/local/bin/nalvocode" });
    await settle();
    const main = screen.getByRole("button", { name: /Opening your browser…/ });
    expect(main).toBeDisabled();
    expect(screen.getByTestId("login-spinner")).toBeInTheDocument();

    host.emit("auth:login-url", { url: "https://login.example.com/device?code=42" });
    expect(screen.getByRole("button", { name: /Waiting for authorization in the browser…/ })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: /Open authorization link/ }));
    await settle();
    expect(host.callsOf("open_url")).toEqual([{ url: "https://login.example.com/device?code=42" }]);

    await tick(AUTH_POLL_MS * 2);
    expect(screen.queryByText("the workspace")).not.toBeInTheDocument();
    host.on("check_auth", () => signedIn("ana.lima@example.com"));
    await tick(AUTH_POLL_MS);
    expect(screen.getByText("the workspace")).toBeInTheDocument();
    expect(useAppStore.getState().userEmail).toBe("ana.lima@example.com");

    // The poll has stopped.
    const checks = host.callsOf("check_auth").length;
    await tick(AUTH_POLL_MS * 5);
    expect(host.callsOf("check_auth").length).toBe(checks);
  });

  it("the finished event shows the workspace at once; the poll stores the e-mail after", async () => {
    vi.useFakeTimers();
    await mountSignedOut();
    host.on("login", () => null);
    fireEvent.click(screen.getByRole("button", { name: /Continue with Nalvo/ }));
    await settle();
    host.on("check_auth", () => signedIn("bo@example.com"));
    host.emit("auth:login-finished", { code: 0 });
    await settle();
    expect(screen.getByText("the workspace")).toBeInTheDocument();
    expect(useAppStore.getState().userEmail).toBe("");
    await tick(AUTH_POLL_MS);
    expect(useAppStore.getState().userEmail).toBe("bo@example.com");
  });

  it("a login call that fails shows the host's text and starts no poll", async () => {
    vi.useFakeTimers();
    await mountSignedOut();
    host.on("login", () => Promise.reject("não foi possível executar nalvocode.exe: No such file or directory (os error 2)"));
    fireEvent.click(screen.getByRole("button", { name: /Continue with Nalvo/ }));
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("não foi possível executar nalvocode.exe");
    expect(screen.getByRole("button", { name: /Try again/ })).toBeEnabled();
    const checks = host.callsOf("check_auth").length;
    await tick(AUTH_POLL_MS * 3);
    expect(host.callsOf("check_auth").length).toBe(checks);
  });

  it("a failure reported before the login call answers ends the flow for good", async () => {
    vi.useFakeTimers();
    await mountSignedOut();
    let answerLogin!: () => void;
    host.on("login", () => new Promise<null>((r) => (answerLogin = () => r(null))));
    fireEvent.click(screen.getByRole("button", { name: /Continue with Nalvo/ }));
    await settle();
    host.emit("auth:login-failed", { message: "nalvocode login terminou com código 1" });
    answerLogin();
    await settle();
    const checks = host.callsOf("check_auth").length;
    await tick(AUTH_POLL_MS * 200);
    expect(host.callsOf("check_auth").length).toBe(checks);
    expect(screen.getByRole("alert")).toHaveTextContent("nalvocode login terminou com código 1");
    expect(screen.getByRole("button", { name: /Try again/ })).toBeEnabled();
  });

  it.each([
    ["en", {}, "Could not complete the login."],
    ["pt-BR", { message: "" }, "Não foi possível concluir o login."],
    ["en", { message: "nalvocode login terminou com código -1" }, "nalvocode login terminou com código -1"],
  ])("a failure event in %s with %j reads %s and stops the poll", async (lng, payload, text) => {
    vi.useFakeTimers();
    await i18n.changeLanguage(lng);
    host.on("check_auth", () => signedOut());
    mountGate();
    await settle();
    host.on("login", () => null);
    fireEvent.click(screen.getAllByRole("button")[0]);
    await settle();
    await tick(AUTH_POLL_MS);
    host.emit("auth:login-failed", payload);
    expect(screen.getByRole("alert")).toHaveTextContent(text);
    const checks = host.callsOf("check_auth").length;
    await tick(AUTH_POLL_MS * 3);
    expect(host.callsOf("check_auth").length).toBe(checks);
  });

  it.each([
    ["the path the host reported", "/srv/home/ana/.nalvocode/auth.json", "/srv/home/ana/.nalvocode/auth.json"],
    ["the default path when none was reported", "", "~/.nalvocode/auth.json"],
  ])("gives up after 150 attempts naming %s", async (_label, path, named) => {
    vi.useFakeTimers();
    host.on("check_auth", () => (path ? signedOut(path) : JSON.stringify({ authenticated: false })));
    mountGate();
    await settle();
    host.on("login", () => null);
    fireEvent.click(screen.getByRole("button", { name: /Continue with Nalvo/ }));
    await settle();
    await tick(AUTH_POLL_MS * 149);
    expect(screen.queryByRole("alert")).not.toBeInTheDocument();
    await tick(AUTH_POLL_MS);
    expect(screen.getByRole("alert")).toHaveTextContent(
      `We didn't get the browser confirmation. We checked ${named} — if the file isn't there, the login wasn't saved.`,
    );
    expect(host.callsOf("check_auth").length).toBe(151);
    await tick(AUTH_POLL_MS * 3);
    expect(host.callsOf("check_auth").length).toBe(151);
  });

  it("the 150th attempt that finds the user signed in finishes instead of timing out", async () => {
    vi.useFakeTimers();
    await mountSignedOut();
    host.on("login", () => null);
    fireEvent.click(screen.getByRole("button", { name: /Continue with Nalvo/ }));
    await settle();
    await tick(AUTH_POLL_MS * 149);
    host.on("check_auth", () => signedIn("late@example.com"));
    await tick(AUTH_POLL_MS);
    expect(screen.getByText("the workspace")).toBeInTheDocument();
    expect(useAppStore.getState().userEmail).toBe("late@example.com");
  });

  it("an address event without an address waits without the manual link; a failing open shows its text", async () => {
    await mountSignedOut();
    host.emit("auth:login-url", {});
    expect(screen.getByRole("button", { name: /Waiting for authorization/ })).toBeDisabled();
    expect(screen.queryByRole("button", { name: /Open authorization link/ })).not.toBeInTheDocument();

    host.on("open_url", () => Promise.reject("only http and https links can be opened"));
    host.emit("auth:login-url", { url: "https://x.example/a" });
    fireEvent.click(screen.getByRole("button", { name: /Open authorization link/ }));
    await settle();
    expect(screen.getByRole("alert")).toHaveTextContent("only http and https links can be opened");
    expect(screen.getByRole("button", { name: /Waiting for authorization/ })).toBeDisabled();
  });

  it("releases its event subscriptions when unmounted", async () => {
    host.on("check_auth", () => signedOut());
    const view = mountGate();
    await settle();
    expect(host.listeners("auth:login-failed")).toBe(1);
    view.unmount();
    await settle();
    for (const e of ["auth:login-started", "auth:login-url", "auth:login-failed", "auth:login-finished"]) {
      expect(host.listeners(e)).toBe(0);
    }
  });
});
