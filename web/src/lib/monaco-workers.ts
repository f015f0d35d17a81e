// Starting Monaco's language workers from the page's own assets.
//
// The desktop webview serves the page from its app scheme and refuses to start
// a worker from a URL of that scheme (and from a blob: URL made there), while
// it does start one from a data: URL. So a worker is first started from its
// asset URL, as in any browser and the dev server; when that is refused, the
// same bundled script is read from the assets and started from a data: URL.
// Nothing is loaded from the network either way.

export type WorkerStarter = (url: string, options: WorkerOptions) => Worker;
export type TextLoader = (url: string) => Promise<string>;

function readAsync(url: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open("GET", url);
    request.onload = () => (answered(request) ? resolve(request.responseText) : reject(statusError(url, request)));
    request.onerror = () => reject(new Error(`could not read ${url}`));
    request.send();
  });
}

function readSync(url: string): string {
  const request = new XMLHttpRequest();
  request.open("GET", url, false);
  request.send();
  if (!answered(request)) throw statusError(url, request);
  return request.responseText;
}

// A custom scheme may answer with status 0; what counts is a body.
function answered(request: XMLHttpRequest): boolean {
  return (request.status === 0 || (request.status >= 200 && request.status < 300)) && request.responseText !== "";
}

function statusError(url: string, request: XMLHttpRequest): Error {
  return new Error(`could not read ${url} (status ${request.status})`);
}

/**
 * Reads an asset as text. fetch() and asynchronous requests fail on the app
 * scheme of the desktop webview, which still answers a synchronous request;
 * that one is used only when the asynchronous read failed, once per script.
 */
export async function loadAssetText(url: string): Promise<string> {
  try {
    return await readAsync(url);
  } catch {
    return readSync(url);
  }
}

export function dataUrlOf(script: string): string {
  return `data:text/javascript;charset=utf-8,${encodeURIComponent(script)}`;
}

export interface WorkerLauncherDeps {
  start?: WorkerStarter;
  loadText?: TextLoader;
}

/**
 * Makes the function that starts one worker of the script at `url`. The
 * data: URL of a script is made once and reused for later workers.
 */
export function workerLauncher({
  start = (url, options) => new Worker(url, options),
  loadText = loadAssetText,
}: WorkerLauncherDeps = {}) {
  const dataUrls = new Map<string, Promise<string>>();
  return async function launch(url: string, name: string): Promise<Worker> {
    const options: WorkerOptions = { type: "module", name };
    try {
      return start(url, options);
    } catch (refused) {
      let dataUrl = dataUrls.get(url);
      if (!dataUrl) {
        dataUrl = loadText(url).then(dataUrlOf);
        dataUrls.set(url, dataUrl);
        // A failed read is not kept, so the next worker tries again.
        dataUrl.catch(() => dataUrls.delete(url));
      }
      let address: string;
      try {
        address = await dataUrl;
      } catch (reason) {
        throw new Error(`the editor's ${name} worker could not start: ${String(refused)}; ${String(reason)}`);
      }
      return start(address, options);
    }
  };
}
