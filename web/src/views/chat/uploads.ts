// Files dropped on the chat without a path on disk, and the messages that wait
// for them. Each such file is read and saved by the host as an upload, one
// file at a time in the whole page (so that memory holds one file's text),
// while its chip shows it attaching. A message sent while some of its files
// are still attaching waits, shown in the chat, until each of them is saved
// or has failed, and then goes with the saved ones; later messages to the same
// agent wait behind it, so they keep their order. Both live here rather than
// in a view: a message that waits is sent, and goes even when the chat view
// that sent it has gone.

import { useMemo, useSyncExternalStore } from "react";
import { blobToBase64, nextTask } from "@/chat/fileBase64";
import { errorText } from "@/lib/errorText";
import { MAX_UPLOAD_BYTES, saveUpload } from "@/lib/host/commands";
import { newUuid } from "@/lib/uuid";

export type UploadState =
  | { status: "attaching"; name: string; read: number; size: number }
  | { status: "attached"; name: string; path: string }
  /** `tooLarge`: refused before it was read, over the host's bound; else `error` is the failure's text. */
  | { status: "failed"; name: string; tooLarge: boolean; error: string };

/** One attachment of a message: a file on disk, or a dropped file's upload. */
export type AttachmentRef = { path: string } | { upload: string };

export type FailedUpload = Extract<UploadState, { status: "failed" }>;

interface Job {
  state: UploadState;
  file: File | null;
  readonly stop: AbortController;
  /** Called once the upload has left "attaching", or is forgotten (null). */
  waiters: ((state: UploadState | null) => void)[];
}

const jobs = new Map<string, Job>();
let uploadStates: ReadonlyMap<string, UploadState> = new Map();
let waitingSends: readonly WaitingSend[] = [];
const listeners = new Set<() => void>();
/** Uploads read and saved one after the other, in the order they were dropped. */
let uploadLine: Promise<void> = Promise.resolve();

function publish(): void {
  uploadStates = new Map(Array.from(jobs, ([id, job]) => [id, job.state]));
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function settle(id: string, job: Job, state: UploadState): void {
  if (jobs.get(id) !== job) return;
  job.state = state;
  job.file = null;
  const waiters = job.waiters.splice(0);
  publish();
  for (const wake of waiters) wake(state);
}

function untilAborted(signal: AbortSignal): Promise<never> {
  return new Promise((_, reject) => {
    if (signal.aborted) reject(signal.reason);
    else signal.addEventListener("abort", () => reject(signal.reason), { once: true });
  });
}

async function upload(id: string, job: Job): Promise<void> {
  const file = job.file;
  if (!file || jobs.get(id) !== job) return;
  const { signal } = job.stop;
  try {
    const b64 = await blobToBase64(file, {
      signal,
      onRead: (read) => {
        if (jobs.get(id) !== job) return;
        job.state = { status: "attaching", name: file.name, read, size: file.size };
        publish();
      },
    });
    await nextTask();
    signal.throwIfAborted();
    // Once let go, the next upload need not wait for this one's answer.
    const path = await Promise.race([saveUpload(file.name, b64), untilAborted(signal)]);
    if (path === "") throw "the host answered no path for it";
    settle(id, job, { status: "attached", name: file.name, path });
  } catch (err) {
    // A forgotten upload has nobody waiting for its outcome.
    if (!signal.aborted) settle(id, job, { status: "failed", name: file.name, tooLarge: false, error: errorText(err) });
  }
}

/**
 * Starts reading and saving a dropped file; answers the upload's id. A file
 * over the host's bound fails at once, unread.
 */
export function startUpload(file: File): string {
  const id = newUuid();
  const stop = new AbortController();
  if (file.size > MAX_UPLOAD_BYTES) {
    jobs.set(id, { state: { status: "failed", name: file.name, tooLarge: true, error: "" }, file: null, stop, waiters: [] });
  } else {
    const job: Job = { state: { status: "attaching", name: file.name, read: 0, size: file.size }, file, stop, waiters: [] };
    jobs.set(id, job);
    uploadLine = uploadLine.then(() => upload(id, job));
  }
  publish();
  return id;
}

/** Lets go of an upload: one still waiting or being read is stopped; a saved file stays in the uploads folder. */
export function forgetUpload(id: string): void {
  const job = jobs.get(id);
  if (!job) return;
  jobs.delete(id);
  job.stop.abort();
  job.file = null;
  const waiters = job.waiters.splice(0);
  publish();
  for (const wake of waiters) wake(null);
}

function settled(id: string): Promise<UploadState | null> {
  const job = jobs.get(id);
  if (!job) return Promise.resolve(null);
  if (job.state.status !== "attaching") return Promise.resolve(job.state);
  return new Promise((resolve) => job.waiters.push(resolve));
}

function uploadState(id: string): UploadState | undefined {
  return jobs.get(id)?.state;
}

/** Every upload's state, by id; a new map at every change. */
export function useUploads(): ReadonlyMap<string, UploadState> {
  return useSyncExternalStore(subscribe, () => uploadStates);
}

// ---------------------------------------------------------------------------
// Messages waiting for their files

export interface WaitingSend {
  id: string;
  agentId: string;
  text: string;
  attachments: readonly AttachmentRef[];
}

/** Sends a message with the paths of its saved files, telling the files that failed. */
export type SendWithPaths = (paths: string[], failed: FailedUpload[]) => void;

/** The last waiting message of each agent: a message sent later waits for it. */
const tails = new Map<string, Promise<void>>();

function setWaiting(next: readonly WaitingSend[]): void {
  waitingSends = next;
  for (const listener of listeners) listener();
}

/** What the attachments give now: paths in order, and the uploads that failed; each upload is let go. */
function takeOutcomes(refs: readonly AttachmentRef[], states: readonly (UploadState | null)[]) {
  const paths: string[] = [];
  const failed: FailedUpload[] = [];
  refs.forEach((ref, i) => {
    if ("path" in ref) {
      if (!paths.includes(ref.path)) paths.push(ref.path);
      return;
    }
    const state = states[i];
    if (state?.status === "attached") paths.push(state.path);
    else if (state?.status === "failed") failed.push(state);
    forgetUpload(ref.upload);
  });
  return { paths, failed };
}

/**
 * Sends a message now when nothing it carries is still attaching and no
 * earlier message to that agent waits; else it waits, shown in the chat,
 * until its files are saved or have failed.
 */
export function sendWhenAttached(agentId: string, text: string, attachments: readonly AttachmentRef[], send: SendWithPaths): void {
  const attaching = attachments.some((ref) => "upload" in ref && uploadState(ref.upload)?.status === "attaching");
  if (!attaching && !tails.has(agentId)) {
    const { paths, failed } = takeOutcomes(attachments, attachments.map((ref) => ("upload" in ref ? uploadState(ref.upload) ?? null : null)));
    send(paths, failed);
    return;
  }
  const entry: WaitingSend = { id: newUuid(), agentId, text, attachments };
  setWaiting([...waitingSends, entry]);
  const go = async () => {
    const states = await Promise.all(attachments.map((ref) => ("upload" in ref ? settled(ref.upload) : Promise.resolve(null))));
    if (!waitingSends.includes(entry)) return;
    setWaiting(waitingSends.filter((e) => e !== entry));
    const { paths, failed } = takeOutcomes(attachments, states);
    try {
      send(paths, failed);
    } catch (err) {
      console.error("a message that waited for its files could not be sent", err);
    }
  };
  const mine = (tails.get(agentId) ?? Promise.resolve()).then(go);
  tails.set(agentId, mine);
  void mine.then(() => {
    if (tails.get(agentId) === mine) tails.delete(agentId);
  });
}

/** Drops a waiting message: it is not sent, and its uploads are let go. */
export function cancelWaiting(id: string): void {
  const entry = waitingSends.find((e) => e.id === id);
  if (!entry) return;
  setWaiting(waitingSends.filter((e) => e !== entry));
  for (const ref of entry.attachments) if ("upload" in ref) forgetUpload(ref.upload);
}

/** The messages waiting for their files to one agent, oldest first. */
export function useWaitingSends(agentId: string): readonly WaitingSend[] {
  const all = useSyncExternalStore(subscribe, () => waitingSends);
  return useMemo(() => all.filter((e) => e.agentId === agentId), [all, agentId]);
}
