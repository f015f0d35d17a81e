import { describe, expect, it, vi } from "vitest";
import { AudioRecorder, bytesToBase64, encodeWav, resampleLinear, type AudioPlatform } from "./audio";

const u32 = (b: Uint8Array, at: number) => new DataView(b.buffer, b.byteOffset, b.byteLength).getUint32(at, true);

describe("encodeWav", () => {
  it("writes the 44-byte header and samples byte for byte", () => {
    const wav = encodeWav([0, 0.5, -0.5, 1.5, -1.5], 16000);
    // prettier-ignore
    const expected = [
      0x52, 0x49, 0x46, 0x46, 46, 0, 0, 0, 0x57, 0x41, 0x56, 0x45, // "RIFF", 36 + 10, "WAVE"
      0x66, 0x6d, 0x74, 0x20, 16, 0, 0, 0, 1, 0, 1, 0,             // "fmt ", 16, PCM, mono
      0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0,             // 16000 Hz, 32000 B/s, 2, 16 bits
      0x64, 0x61, 0x74, 0x61, 10, 0, 0, 0,                         // "data", 10 bytes
      0x00, 0x00, 0xff, 0x3f, 0x00, 0xc0, 0xff, 0x7f, 0x00, 0x80,  // 0, 16383, -16384, 32767, -32768
    ];
    expect(Array.from(wav)).toEqual(expected);
  });

  it("sizes a three-second 48 kHz recording as 48,000 samples in 96,044 bytes", () => {
    const samples = resampleLinear(new Float32Array(144_000), 48_000, 16_000);
    expect(samples).toHaveLength(48_000);
    const wav = encodeWav(samples, 16_000);
    expect(wav).toHaveLength(96_044);
    expect([u32(wav, 4), u32(wav, 40)]).toEqual([96_036, 96_000]);
  });
});

describe("resampleLinear", () => {
  it("interpolates between neighbours and keeps equal rates unchanged", () => {
    const ramp = Float32Array.from({ length: 44_100 }, (_, i) => i);
    const out = resampleLinear(ramp, 44_100, 16_000);
    expect(out).toHaveLength(16_000);
    expect(out[0]).toBeCloseTo(0, 5);
    expect(out[1]).toBeCloseTo(2.75625, 3);
    expect(out[2]).toBeCloseTo(5.5125, 3);
    expect(resampleLinear(ramp, 16_000, 16_000)).toBe(ramp);
    // The last output sample may reach past the input; it holds the last value.
    expect(Array.from(resampleLinear(Float32Array.from([0, 1, 2]), 3, 2))).toEqual([0, 1.5]);
  });
});

describe("bytesToBase64", () => {
  it.each<[number[], string]>([
    [[], ""],
    [[0x66], "Zg=="],
    [[0x66, 0x6f], "Zm8="],
    [[0x66, 0x6f, 0x6f], "Zm9v"],
    [[0xff, 0x00, 0xfe], "/wD+"],
  ])("%j", (bytes, text) => {
    expect(bytesToBase64(Uint8Array.from(bytes))).toBe(text);
  });

  it("encodes more than one 32 KiB slice the same as one pass", () => {
    const bytes = Uint8Array.from({ length: 100_003 }, (_, i) => (i * 7) % 256);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
  });
});

function fakePlatform(rate = 48_000) {
  const track = { stop: vi.fn() };
  const stream = { getTracks: () => [track] } as unknown as MediaStream;
  const processor = { connect: vi.fn(), disconnect: vi.fn(), onaudioprocess: null as null | ((e: unknown) => void) };
  const source = { connect: vi.fn(), disconnect: vi.fn() };
  const ctx = {
    sampleRate: rate,
    destination: {},
    createMediaStreamSource: vi.fn(() => source),
    createScriptProcessor: vi.fn(() => processor),
    close: vi.fn(async () => undefined),
  };
  const platform: AudioPlatform = {
    getUserMedia: vi.fn(async () => stream),
    createContext: () => ctx as unknown as AudioContext,
  };
  const feed = (samples: number[]) => {
    const buffer = Float32Array.from(samples);
    processor.onaudioprocess?.({ inputBuffer: { getChannelData: () => buffer } });
    buffer.fill(9); // the platform reuses its buffer
  };
  return { platform, track, processor, source, ctx, feed };
}

describe("AudioRecorder", () => {
  it("records copies of each buffer and answers a WAV at 16 kHz, releasing the microphone", async () => {
    const f = fakePlatform(32_000);
    const rec = new AudioRecorder(f.platform);
    await rec.start();
    expect(rec.active).toBe(true);
    expect(f.platform.getUserMedia).toHaveBeenCalledWith({ audio: { echoCancellation: true, noiseSuppression: true } });
    expect(f.ctx.createScriptProcessor).toHaveBeenCalledWith(4096, 1, 1);
    f.feed([0, 0.5, 0.5, 0.5]);
    f.feed([-0.5, -0.5]);
    const wav = Buffer.from(rec.stop(), "base64");
    expect(Array.from(new Int16Array(wav.buffer.slice(wav.byteOffset + 44, wav.byteOffset + wav.length)))).toEqual([
      0, 16383, -16384,
    ]);
    expect(rec.active).toBe(false);
    expect(f.track.stop).toHaveBeenCalled();
    expect(f.processor.disconnect).toHaveBeenCalled();
    expect(f.source.disconnect).toHaveBeenCalled();
    expect(f.ctx.close).toHaveBeenCalled();
  });

  it("answers an empty 44-byte file when stopped before any sound, and discard releases without encoding", async () => {
    expect(Buffer.from(new AudioRecorder(fakePlatform().platform).stop(), "base64")).toHaveLength(44);
    const f = fakePlatform();
    const rec = new AudioRecorder(f.platform);
    await rec.start();
    const stopped = Buffer.from(rec.stop(), "base64");
    expect([stopped.length, u32(stopped, 40)]).toEqual([44, 0]);

    await rec.start();
    f.feed([0.1]);
    rec.discard();
    expect(rec.active).toBe(false);
    expect(f.track.stop).toHaveBeenCalledTimes(2);
  });

  // Each start takes the microphone, a context, a source, a processor, then joins them.
  it.each([
    ["the context cannot be made", "context", { context: 0, source: 0, processor: 0 }],
    ["the microphone source cannot be made", "source", { context: 1, source: 0, processor: 0 }],
    ["the processor cannot be made", "processor", { context: 1, source: 1, processor: 0 }],
    ["the nodes cannot be joined", "join", { context: 1, source: 1, processor: 1 }],
  ] as const)("gives back what a start took when %s, and starts again afterwards", async (_case, failing, released) => {
    const f = fakePlatform();
    const noAudio = () => {
      throw new Error("no audio");
    };
    const makeContext = f.platform.createContext;
    let first = true;
    f.platform.createContext = () => (first && failing === "context" ? noAudio() : makeContext());
    if (failing === "source") f.ctx.createMediaStreamSource.mockImplementationOnce(noAudio);
    if (failing === "processor") f.ctx.createScriptProcessor.mockImplementationOnce(noAudio);
    if (failing === "join") f.source.connect.mockImplementationOnce(noAudio);
    const rec = new AudioRecorder(f.platform);

    await expect(rec.start()).rejects.toThrow("no audio");
    expect(rec.active).toBe(false);
    expect(f.track.stop).toHaveBeenCalledTimes(1);
    expect({
      context: f.ctx.close.mock.calls.length,
      source: f.source.disconnect.mock.calls.length,
      processor: f.processor.disconnect.mock.calls.length,
    }).toEqual(released);

    first = false;
    await rec.start();
    expect(rec.active).toBe(true);
    expect(f.platform.getUserMedia).toHaveBeenCalledTimes(2);
  });

  it("opens the microphone once for starts made while it opens", async () => {
    const f = fakePlatform();
    const open = f.platform.getUserMedia;
    let grant!: () => void;
    const granted = new Promise<void>((resolve) => (grant = resolve));
    f.platform.getUserMedia = vi.fn((c: MediaStreamConstraints) => granted.then(() => open(c)));
    const rec = new AudioRecorder(f.platform);
    const starts = [rec.start(), rec.start()];
    grant();
    await Promise.all(starts);
    expect(f.platform.getUserMedia).toHaveBeenCalledTimes(1);
    rec.stop();
    expect(f.track.stop).toHaveBeenCalledTimes(1);
    expect(rec.active).toBe(false);
  });

  it("fails to start without a microphone and stays inactive", async () => {
    const rec = new AudioRecorder({
      getUserMedia: () => Promise.reject(new Error("Permission denied")),
      createContext: () => {
        throw new Error("unreachable");
      },
    });
    await expect(rec.start()).rejects.toThrow("Permission denied");
    expect(rec.active).toBe(false);
  });
});
