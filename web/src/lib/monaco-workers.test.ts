import { describe, expect, it, vi } from "vitest";
import { dataUrlOf, workerLauncher } from "./monaco-workers";

const ASSET = "/assets/json.worker-abc.js";
const SCRIPT = 'self.onmessage = (e) => postMessage("a%b #1\\n" + e.data);';

/** A start function that refuses every non-data URL when `refuse` is set, and records each start. */
function starter(refuse: boolean) {
  const started: { url: string; options: WorkerOptions }[] = [];
  const start = vi.fn((url: string, options: WorkerOptions) => {
    if (refuse && !url.startsWith("data:")) throw new DOMException("The operation is insecure.", "SecurityError");
    started.push({ url, options });
    return { url } as unknown as Worker;
  });
  return { start, started };
}

describe("starting the editor's workers", () => {
  it("starts from the asset URL where the webview allows it, reading nothing", async () => {
    const { start, started } = starter(false);
    const loadText = vi.fn(async () => SCRIPT);
    await workerLauncher({ start, loadText })(ASSET, "json");
    expect(started).toEqual([{ url: ASSET, options: { type: "module", name: "json" } }]);
    expect(loadText).not.toHaveBeenCalled();
  });

  it("falls back to a data: URL of the same script, read once for every later worker", async () => {
    const { start, started } = starter(true);
    const loadText = vi.fn(async () => SCRIPT);
    const launch = workerLauncher({ start, loadText });
    await launch(ASSET, "json");
    await launch(ASSET, "json");
    expect(loadText).toHaveBeenCalledTimes(1);
    expect(started.map((s) => s.url)).toEqual([dataUrlOf(SCRIPT), dataUrlOf(SCRIPT)]);
    expect(started[0].options).toEqual({ type: "module", name: "json" });
    // The data: URL carries the script byte for byte.
    const body = started[0].url.slice(started[0].url.indexOf(",") + 1);
    expect(decodeURIComponent(body)).toBe(SCRIPT);
  });

  it("says why when the script cannot be read either, and tries the read again next time", async () => {
    const { start, started } = starter(true);
    const loadText = vi.fn().mockRejectedValueOnce(new Error("could not read it")).mockResolvedValue(SCRIPT);
    const launch = workerLauncher({ start, loadText });
    await expect(launch(ASSET, "typescript")).rejects.toThrow(
      /typescript worker could not start: SecurityError: The operation is insecure.*could not read it/,
    );
    await launch(ASSET, "typescript");
    expect(loadText).toHaveBeenCalledTimes(2);
    expect(started).toHaveLength(1);
  });
});
