// Dictation audio: the microphone recorded in the page, reduced to 16 kHz mono
// 16-bit PCM and handed to the host as a base64 WAV file for transcription.

export const WAV_RATE = 16_000;
const BASE64_SLICE = 32_768;

/** Linear interpolation between neighbouring samples; no filtering before a reduction. */
export function resampleLinear(samples: Float32Array, fromRate: number, toRate: number): Float32Array {
  if (fromRate === toRate) return samples;
  const ratio = fromRate / toRate;
  const length = Math.floor(samples.length / ratio);
  const out = new Float32Array(length);
  const last = samples.length - 1;
  for (let i = 0; i < length; i++) {
    const p = i * ratio;
    const k = Math.floor(p);
    const k1 = Math.min(k + 1, last);
    out[i] = samples[k] + (samples[k1] - samples[k]) * (p - k);
  }
  return out;
}

/** A RIFF/WAVE file: PCM, one channel, 16-bit little-endian samples, 44-byte header. */
export function encodeWav(samples: ArrayLike<number>, rate: number): Uint8Array {
  const n = samples.length;
  const bytes = new Uint8Array(44 + 2 * n);
  const view = new DataView(bytes.buffer);
  const ascii = (offset: number, text: string) => {
    for (let i = 0; i < text.length; i++) bytes[offset + i] = text.charCodeAt(i);
  };
  ascii(0, "RIFF");
  view.setUint32(4, 36 + 2 * n, true);
  ascii(8, "WAVE");
  ascii(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, rate, true);
  view.setUint32(28, rate * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  ascii(36, "data");
  view.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) {
    const s = Math.max(-1, Math.min(1, Number(samples[i]) || 0));
    view.setInt16(44 + 2 * i, Math.trunc(s < 0 ? s * 32_768 : s * 32_767), true);
  }
  return bytes;
}

/**
 * Standard padded base64, converting the bytes to characters a slice at a
 * time. Each slice goes to the conversion as it is: copying it into an array
 * first made the conversion about four times slower in the window.
 */
export function bytesToBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
    parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + BASE64_SLICE) as unknown as number[]));
  }
  return btoa(parts.join(""));
}

/** What the recorder needs from the webview; tests hand in fakes. */
export interface AudioPlatform {
  getUserMedia: (constraints: MediaStreamConstraints) => Promise<MediaStream>;
  createContext: () => AudioContext;
}

function browserPlatform(): AudioPlatform {
  return {
    getUserMedia: (constraints) => {
      const media = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
      if (!media || typeof media.getUserMedia !== "function") {
        return Promise.reject(new Error("microphone capture is not available in this window"));
      }
      return media.getUserMedia(constraints);
    },
    createContext: () => new AudioContext(),
  };
}

/** Records the microphone as mono float samples until stopped. */
export class AudioRecorder {
  private ctx: AudioContext | null = null;
  private stream: MediaStream | null = null;
  private source: MediaStreamAudioSourceNode | null = null;
  private processor: ScriptProcessorNode | null = null;
  private chunks: Float32Array[] = [];
  private inputRate = 48_000;
  private starting: Promise<void> | null = null;
  private readonly platform: AudioPlatform;

  constructor(platform: AudioPlatform = browserPlatform()) {
    this.platform = platform;
  }

  get active(): boolean {
    return this.ctx !== null;
  }

  /**
   * Opens the microphone and starts recording. A start asked for while one is
   * opening joins it, so the microphone is opened once. A start that fails
   * gives back whatever it had taken.
   */
  start(): Promise<void> {
    if (this.active) return Promise.resolve();
    this.starting ??= this.open().finally(() => {
      this.starting = null;
    });
    return this.starting;
  }

  private async open(): Promise<void> {
    const stream = await this.platform.getUserMedia({
      audio: { echoCancellation: true, noiseSuppression: true },
    });
    this.stream = stream;
    try {
      const ctx = this.platform.createContext();
      this.ctx = ctx;
      this.inputRate = ctx.sampleRate;
      this.chunks = [];
      this.source = ctx.createMediaStreamSource(stream);
      this.processor = ctx.createScriptProcessor(4096, 1, 1);
      this.processor.onaudioprocess = (event) => {
        // The event's buffer is reused by the platform, so keep a copy.
        this.chunks.push(new Float32Array(event.inputBuffer.getChannelData(0)));
      };
      this.source.connect(this.processor);
      this.processor.connect(ctx.destination);
    } catch (err) {
      this.release();
      throw err;
    }
  }

  /** Ends the recording and answers it as base64 WAV text; the microphone is always released. */
  stop(): string {
    const chunks = this.chunks;
    const rate = this.inputRate;
    this.release();
    let total = 0;
    for (const c of chunks) total += c.length;
    const samples = new Float32Array(total);
    let at = 0;
    for (const c of chunks) {
      samples.set(c, at);
      at += c.length;
    }
    return bytesToBase64(encodeWav(resampleLinear(samples, rate, WAV_RATE), WAV_RATE));
  }

  /** Ends the recording and throws it away (the view that owned it is going away). */
  discard(): void {
    this.release();
  }

  private release(): void {
    if (this.processor) {
      this.processor.onaudioprocess = null;
      safely(() => this.processor?.disconnect());
    }
    if (this.source) safely(() => this.source?.disconnect());
    if (this.stream) stopTracks(this.stream);
    if (this.ctx) {
      const ctx = this.ctx;
      safely(() => void Promise.resolve(ctx.close()).catch(() => undefined));
    }
    this.ctx = null;
    this.stream = null;
    this.source = null;
    this.processor = null;
    this.chunks = [];
  }
}

function stopTracks(stream: MediaStream): void {
  for (const track of stream.getTracks()) safely(() => track.stop());
}

function safely(fn: () => void): void {
  try {
    fn();
  } catch {
    // Releasing audio resources is best effort; a node already gone is fine.
  }
}
