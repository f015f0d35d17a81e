// The agent messages this page reads, as types, and one guard for each
// incoming method and for each answer to the page's own set-up requests. A
// guard checks the JSON type of every member the page reads and hands back
// the very object it was given, now typed; a message found wrong is refused
// with the first member at fault. Values are not
// judged: an unknown update kind, tool kind or status passes, so that an agent
// speaking a later version of the protocol still gets through. Optional
// members may also be null, which the protocol allows for "not given".

/**
 * A message whose members do not have the types the page reads. Its text is
 * what the agent is answered; `member` and `expected` say the same for the
 * page's own reports.
 */
export class MalformedMessage extends Error {
  readonly member: string;
  readonly expected: string;

  constructor(member: string, expected: string) {
    super(`${member} ausente ou inválido`);
    this.name = "MalformedMessage";
    this.member = member;
    this.expected = expected;
  }
}

/**
 * An agent's answer to one of the page's requests whose members do not have
 * the types the page reads: the set-up cannot go on with it.
 */
export class MalformedAnswer extends Error {
  readonly method: string;
  readonly member: string;

  constructor(method: string, member: string, expected: string) {
    super(member === "" ? `${method} answer must be ${expected}` : `${method} answer: ${member} must be ${expected}`);
    this.name = "MalformedAnswer";
    this.method = method;
    this.member = member;
  }
}

declare const unreadKind: unique symbol;
/**
 * A kind the page does not read (a text on the wire). Opaque, so that a test
 * of the kinds the page does read narrows to their own shapes.
 */
export type UnreadKind = { readonly [unreadKind]: true };

type Extra = { [member: string]: unknown };

// ---------------------------------------------------------------------------
// Content

export interface TextBlock extends Extra {
  type: "text";
  text: string;
}

export interface UnreadBlock extends Extra {
  type: UnreadKind;
}

export type ContentBlock = TextBlock | UnreadBlock;

export interface ContentEntry extends Extra {
  type: "content";
  content: ContentBlock;
}

export interface DiffEntry extends Extra {
  type: "diff";
  path: string;
  oldText?: string | null;
  newText?: string | null;
}

/** Terminal entries and any later kind: shown as they are, never read. */
export interface UnreadEntry extends Extra {
  type: UnreadKind;
}

export type ToolCallContent = ContentEntry | DiffEntry | UnreadEntry;

export interface ToolCallLocation extends Extra {
  path: string;
  line?: number | null;
}

// ---------------------------------------------------------------------------
// Tool calls

/** What an announcement or an update may say about a tool call; every member but the id is optional. */
export interface ToolCallFields extends Extra {
  toolCallId: string;
  title?: string | null;
  kind?: string | null;
  status?: string | null;
  content?: ToolCallContent[] | null;
  locations?: ToolCallLocation[] | null;
  rawInput?: unknown;
  rawOutput?: unknown;
}

// ---------------------------------------------------------------------------
// session/update

export interface ChunkUpdate extends Extra {
  sessionUpdate: "agent_message_chunk" | "agent_thought_chunk";
  content: ContentBlock;
  messageId?: string | null;
}

export interface ToolCallUpdate extends ToolCallFields {
  sessionUpdate: "tool_call" | "tool_call_update";
}

export interface PlanEntry extends Extra {
  content: string;
  status: string;
  priority?: string | null;
}

export interface PlanUpdate extends Extra {
  sessionUpdate: "plan";
  entries: PlanEntry[];
}

export interface UsageUpdate extends Extra {
  sessionUpdate: "usage_update";
  used?: number | null;
  size?: number | null;
  cost?: { amount?: number | null; currency?: string | null } | null;
}

export interface ModeUpdate extends Extra {
  sessionUpdate: "current_mode_update";
  currentModeId?: string | null;
  modeId?: string | null;
}

/** Commands lists, user message echoes and later kinds: the page ignores them. */
export interface UnreadUpdate extends Extra {
  sessionUpdate: UnreadKind;
}

export type SessionUpdate = ChunkUpdate | ToolCallUpdate | PlanUpdate | UsageUpdate | ModeUpdate | UnreadUpdate;

export interface SessionNotification extends Extra {
  sessionId?: string | null;
  update: SessionUpdate;
}

// ---------------------------------------------------------------------------
// Requests and the agents' own notification

export interface PermissionOption extends Extra {
  optionId: string;
  name: string;
  kind: string;
}

export interface PermissionRequest extends Extra {
  sessionId?: string | null;
  toolCall: ToolCallFields;
  options: PermissionOption[];
}

export interface ReadFileRequest extends Extra {
  path: string;
  /** Taken as a number when it reads as one; anything else counts as not given. */
  line?: unknown;
  limit?: unknown;
}

export interface WriteFileRequest extends Extra {
  path: string;
  content: string;
}

export interface AgentMessage extends Extra {
  target?: string | number | null;
  text: string;
  kind?: string | null;
  replyTo?: string | null;
}

// ---------------------------------------------------------------------------
// Answers to the page's set-up requests

export interface AgentInfo extends Extra {
  name?: string | null;
  title?: string | null;
}

export interface AgentCapabilities extends Extra {
  loadSession?: boolean | null;
}

export interface InitializeAnswer extends Extra {
  /** Compared with the page's own version before anything else is read; of any type here. */
  protocolVersion?: unknown;
  agentCapabilities?: AgentCapabilities | null;
  agentInfo?: AgentInfo | null;
  /** Sign-in hints, only ever shown: an entry the page cannot name is skipped, not refused. */
  authMethods?: unknown[] | null;
}

export interface SessionMode extends Extra {
  id: string;
  name: string;
  description?: string | null;
}

export interface SessionModes extends Extra {
  currentModeId: string;
  availableModes: SessionMode[];
}

export interface NewSessionAnswer extends Extra {
  sessionId: string;
  modes?: SessionModes | null;
}

export interface LoadSessionAnswer extends Extra {
  modes?: SessionModes | null;
}

// ---------------------------------------------------------------------------
// Checks

/** A test of one value, with what it expects in the words of a report. */
interface Check {
  (value: unknown): boolean;
  readonly expected: string;
}

function check(expected: string, test: (value: unknown) => boolean): Check {
  return Object.assign((value: unknown) => test(value), { expected });
}

const isText = check("a text", (v) => typeof v === "string");
const isNonEmptyText = check("a non-empty text", (v) => typeof v === "string" && v !== "");
const isNumber = check("a number", (v) => typeof v === "number");
const isBoolean = check("true or false", (v) => typeof v === "boolean");
const isTextOrNumber = check("a text or a number", (v) => typeof v === "string" || typeof v === "number");
const isAnObject = check("an object", (v) => isObject(v));

function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

/**
 * `value` as an object; anything else is refused under the name `where` (for
 * the params themselves, the first member the page would read).
 */
function objectOf(value: unknown, where: string): Record<string, unknown> {
  if (!isObject(value)) throw new MalformedMessage(where, isAnObject.expected);
  return value;
}

function need(o: Record<string, unknown>, member: string, check: Check, prefix: string): void {
  if (!check(o[member])) throw new MalformedMessage(prefix + member, check.expected);
}

function maybe(o: Record<string, unknown>, member: string, check: Check, prefix: string): void {
  const v = o[member];
  if (v !== undefined && v !== null && !check(v)) throw new MalformedMessage(prefix + member, check.expected);
}

/** The member as an object when it is one and given, after `maybe` has judged it. */
function maybeObject(o: Record<string, unknown>, member: string, prefix: string): Record<string, unknown> | null {
  maybe(o, member, isAnObject, prefix);
  const v = o[member];
  return isObject(v) ? v : null;
}

type ItemCheck = (item: unknown, where: string) => void;

function needList(o: Record<string, unknown>, member: string, checkItem: ItemCheck, prefix: string): void {
  const v = o[member];
  if (!Array.isArray(v)) throw new MalformedMessage(prefix + member, "a list");
  v.forEach((item, i) => checkItem(item, `${prefix}${member}[${i}]`));
}

function maybeList(o: Record<string, unknown>, member: string, checkItem: ItemCheck, prefix: string): void {
  if (o[member] !== undefined && o[member] !== null) needList(o, member, checkItem, prefix);
}

function checkBlock(value: unknown, where: string): void {
  const b = objectOf(value, where);
  need(b, "type", isText, `${where}.`);
  if (b.type === "text") need(b, "text", isText, `${where}.`);
}

function checkContentEntry(value: unknown, where: string): void {
  const e = objectOf(value, where);
  need(e, "type", isText, `${where}.`);
  if (e.type === "content") checkBlock(e.content, `${where}.content`);
  if (e.type === "diff") {
    need(e, "path", isText, `${where}.`);
    maybe(e, "oldText", isText, `${where}.`);
    maybe(e, "newText", isText, `${where}.`);
  }
}

function checkLocation(value: unknown, where: string): void {
  const l = objectOf(value, where);
  need(l, "path", isText, `${where}.`);
  maybe(l, "line", isNumber, `${where}.`);
}

function checkToolCall(o: Record<string, unknown>, prefix: string): void {
  need(o, "toolCallId", isNonEmptyText, prefix);
  for (const member of ["title", "kind", "status"]) maybe(o, member, isText, prefix);
  maybeList(o, "content", checkContentEntry, prefix);
  maybeList(o, "locations", checkLocation, prefix);
}

function checkOption(value: unknown, where: string): void {
  const o = objectOf(value, where);
  for (const member of ["optionId", "name", "kind"]) need(o, member, isText, `${where}.`);
}

function checkPlanEntry(value: unknown, where: string): void {
  const e = objectOf(value, where);
  need(e, "content", isText, `${where}.`);
  need(e, "status", isText, `${where}.`);
  maybe(e, "priority", isText, `${where}.`);
}

/** The members each update kind the page reads must have; other kinds need only their tag. */
const updateChecks = new Map<string, (u: Record<string, unknown>) => void>(Object.entries({
  agent_message_chunk: checkChunk,
  agent_thought_chunk: checkChunk,
  tool_call: (u) => checkToolCall(u, "update."),
  tool_call_update: (u) => checkToolCall(u, "update."),
  plan: (u) => needList(u, "entries", checkPlanEntry, "update."),
  usage_update: (u) => {
    maybe(u, "used", isNumber, "update.");
    maybe(u, "size", isNumber, "update.");
    const cost = maybeObject(u, "cost", "update.");
    if (cost) {
      maybe(cost, "amount", isNumber, "update.cost.");
      maybe(cost, "currency", isText, "update.cost.");
    }
  },
  current_mode_update: (u) => {
    maybe(u, "currentModeId", isText, "update.");
    maybe(u, "modeId", isText, "update.");
  },
}));

function checkChunk(u: Record<string, unknown>): void {
  checkBlock(u.content, "update.content");
  maybe(u, "messageId", isText, "update.");
}

// ---------------------------------------------------------------------------
// Guards, one per incoming method

/** `session/update` params. */
export function sessionNotification(params: unknown): SessionNotification {
  const p = objectOf(params, "update");
  maybe(p, "sessionId", isText, "");
  const u = objectOf(p.update, "update");
  need(u, "sessionUpdate", isText, "update.");
  updateChecks.get(u.sessionUpdate as string)?.(u);
  return params as SessionNotification;
}

/** `session/request_permission` params. */
export function permissionRequest(params: unknown): PermissionRequest {
  const p = objectOf(params, "toolCall");
  maybe(p, "sessionId", isText, "");
  checkToolCall(objectOf(p.toolCall, "toolCall"), "toolCall.");
  needList(p, "options", checkOption, "");
  return params as PermissionRequest;
}

/** `fs/read_text_file` params. */
export function readFileRequest(params: unknown): ReadFileRequest {
  const p = objectOf(params, "path");
  need(p, "path", isNonEmptyText, "");
  return params as ReadFileRequest;
}

/** `fs/write_text_file` params. */
export function writeFileRequest(params: unknown): WriteFileRequest {
  const p = objectOf(params, "path");
  need(p, "path", isNonEmptyText, "");
  need(p, "content", isText, "");
  return params as WriteFileRequest;
}

/** `_nalvocode/agent_message` params. */
export function agentMessage(params: unknown): AgentMessage {
  const p = objectOf(params, "text");
  need(p, "text", isText, "");
  maybe(p, "target", isTextOrNumber, "");
  maybe(p, "kind", isText, "");
  maybe(p, "replyTo", isText, "");
  return params as AgentMessage;
}

// ---------------------------------------------------------------------------
// Guards, one per answer to the page's set-up requests. The answer itself
// must be an object; its members are judged as in a message, and a fault is
// reported with the request's name.

function checkMode(value: unknown, where: string): void {
  const m = objectOf(value, where);
  need(m, "id", isText, `${where}.`);
  need(m, "name", isText, `${where}.`);
  maybe(m, "description", isText, `${where}.`);
}

function checkModes(a: Record<string, unknown>): void {
  const modes = maybeObject(a, "modes", "");
  if (!modes) return;
  need(modes, "currentModeId", isText, "modes.");
  needList(modes, "availableModes", checkMode, "modes.");
}

function answerOf<T>(method: string, answer: unknown, checkMembers: (a: Record<string, unknown>) => void): T {
  if (!isObject(answer)) throw new MalformedAnswer(method, "", isAnObject.expected);
  try {
    checkMembers(answer);
  } catch (err) {
    if (err instanceof MalformedMessage) throw new MalformedAnswer(method, err.member, err.expected);
    throw err;
  }
  return answer as T;
}

/** The `initialize` answer, once its protocol version was found to be the page's. */
export function initializeAnswer(answer: unknown): InitializeAnswer {
  return answerOf("initialize", answer, (a) => {
    const capabilities = maybeObject(a, "agentCapabilities", "");
    if (capabilities) maybe(capabilities, "loadSession", isBoolean, "agentCapabilities.");
    const info = maybeObject(a, "agentInfo", "");
    if (info) for (const member of ["name", "title"]) maybe(info, member, isText, "agentInfo.");
    maybeList(a, "authMethods", () => {}, "");
  });
}

/** The `session/new` answer. */
export function newSessionAnswer(answer: unknown): NewSessionAnswer {
  return answerOf("session/new", answer, (a) => {
    need(a, "sessionId", isNonEmptyText, "");
    checkModes(a);
  });
}

/** The `session/load` answer; an agent that has nothing to say may answer null. */
export function loadSessionAnswer(answer: unknown): LoadSessionAnswer {
  return answerOf("session/load", answer ?? {}, checkModes);
}
