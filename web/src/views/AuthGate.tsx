import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { earlyOutcome } from "@/lib/early";
import { errorText } from "@/lib/errorText";
import { checkAuth, loadAppState, login, openUrl, type AuthStatus } from "@/lib/host/commands";
import { listen, type UnlistenFn } from "@/lib/events";
import { HOST_EVENTS } from "@/lib/pageEvents";
import { useAppStore } from "@/store";
import { LoginScreen, type LoginPhase } from "./LoginScreen";

/** How often the status is asked for while a sign-in runs. */
export const AUTH_POLL_MS = 2000;
/** Attempts before a sign-in is given up (five minutes at one every two seconds). */
export const AUTH_POLL_ATTEMPTS = 150;
/** Named in the time-out text when the host never told us where it looked. */
export const DEFAULT_AUTH_PATH = "~/.nalvocode/auth.json";

/** The status; the first check takes the answer the page asked for when it started, if it did. */
async function askStatus(): Promise<AuthStatus | null> {
  try {
    return await checkAuth();
  } catch {
    return null;
  }
}

/**
 * The status asked for when the page started, when it is in already (null for
 * a failed or unreadable answer): the gate then draws its screen at once. Only
 * once the saved state is in as well, so that the workspace is not drawn from
 * the defaults first.
 */
function statusAtStart(): { status: AuthStatus | null } | undefined {
  const outcome = earlyOutcome(checkAuth);
  if (!outcome || !earlyOutcome(loadAppState)) return undefined;
  return { status: outcome.ok ? outcome.value : null };
}

/** Shows its children only while the agent tool reports a signed-in user. */
export function AuthGate({ children }: { children: ReactNode }) {
  const { t } = useTranslation();
  const setUserEmail = useAppStore((s) => s.setUserEmail);

  const [atStart] = useState(statusAtStart);
  const [checking, setChecking] = useState(atStart === undefined);
  const [authenticated, setAuthenticated] = useState(atStart?.status?.authenticated === true);
  const [phase, setPhase] = useState<LoginPhase>("idle");
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  const lastPath = useRef(atStart?.status?.path ?? "");
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  const attempts = useRef(0);
  // Each press of the button opens a new sign-in; a failure reported for it
  // ends it, even when the report comes before `login` has answered.
  const flow = useRef(0);
  const failedFlow = useRef(-1);
  const mounted = useRef(true);
  const tRef = useRef(t);
  tRef.current = t;

  const rememberPath = (s: AuthStatus) => {
    if (s.path !== "") lastPath.current = s.path;
  };

  const stopPoll = useCallback(() => {
    if (poll.current !== null) {
      clearInterval(poll.current);
      poll.current = null;
    }
  }, []);

  const checkStatus = useCallback(async () => {
    const s = await askStatus();
    if (!mounted.current) return;
    setChecking(false);
    if (!s) return;
    rememberPath(s);
    setAuthenticated(s.authenticated);
  }, []);

  const finishSignIn = useCallback(
    (s: AuthStatus) => {
      stopPoll();
      setPhase("idle");
      setError(null);
      setChecking(false);
      setAuthenticated(true);
      setUserEmail(s.email);
    },
    [setUserEmail, stopPoll],
  );

  const startPoll = useCallback(() => {
    stopPoll();
    attempts.current = 0;
    const timer = setInterval(() => {
      attempts.current += 1;
      void (async () => {
        const s = await askStatus();
        // A newer sign-in, a reported failure or an unmount has replaced this poll.
        if (!mounted.current || poll.current !== timer) return;
        if (s) {
          rememberPath(s);
          if (s.authenticated) {
            finishSignIn(s);
            return;
          }
        }
        if (attempts.current >= AUTH_POLL_ATTEMPTS) {
          stopPoll();
          setPhase("error");
          setError(tRef.current("auth.timeout_path", { path: lastPath.current || DEFAULT_AUTH_PATH }));
        }
      })();
    }, AUTH_POLL_MS);
    poll.current = timer;
  }, [finishSignIn, stopPoll]);

  const onLogin = useCallback(async () => {
    setError(null);
    setUrl(null);
    setPhase("starting");
    stopPoll();
    const mine = ++flow.current;
    try {
      await login();
    } catch (reason) {
      if (!mounted.current || flow.current !== mine) return;
      setPhase("error");
      setError(errorText(reason));
      return;
    }
    if (!mounted.current || flow.current !== mine || failedFlow.current === mine) return;
    startPoll();
  }, [startPoll, stopPoll]);

  const onOpenUrl = useCallback(async (address: string) => {
    try {
      await openUrl(address);
    } catch (reason) {
      if (mounted.current) setError(errorText(reason));
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    void checkStatus();

    let alive = true;
    const releases: UnlistenFn[] = [];
    const subscribe = <T,>(event: string, handler: (payload: T) => void) => {
      listen<T>(event, (e) => {
        if (alive) handler(e.payload);
      })
        .then((release) => {
          if (alive) releases.push(release);
          else void release().catch(() => {});
        })
        .catch(() => {
          // Without the host there are no sign-in events; the screen still works.
        });
    };

    subscribe(HOST_EVENTS.loginStarted, () => {
      setPhase("starting");
      setError(null);
      setUrl(null);
    });
    subscribe<{ url?: unknown } | null>(HOST_EVENTS.loginUrl, (p) => {
      const u = p && typeof p.url === "string" && p.url !== "" ? p.url : null;
      setUrl(u);
      setPhase("waiting");
    });
    subscribe<{ message?: unknown } | null>(HOST_EVENTS.loginFailed, (p) => {
      failedFlow.current = flow.current;
      stopPoll();
      setPhase("error");
      const message = p && typeof p.message === "string" ? p.message : "";
      setError(message !== "" ? message : tRef.current("auth.failed"));
    });
    subscribe(HOST_EVENTS.loginFinished, () => {
      void checkStatus();
    });

    return () => {
      alive = false;
      mounted.current = false;
      stopPoll();
      for (const release of releases) void release().catch(() => {});
    };
  }, [checkStatus, stopPoll]);

  if (checking) {
    return (
      <div className="flex h-screen w-screen flex-col items-center justify-center gap-3 bg-background text-foreground">
        <div className="bg-brand-gradient flex size-10 items-center justify-center rounded-lg">
          <span className="text-xs font-bold text-[#2E3440]">NC</span>
        </div>
        <p className="text-sm text-muted-foreground">{t("auth.checking")}</p>
      </div>
    );
  }
  if (!authenticated) {
    return <LoginScreen onLogin={() => void onLogin()} onOpenUrl={(u) => void onOpenUrl(u)} phase={phase} url={url} error={error} />;
  }
  return <>{children}</>;
}
