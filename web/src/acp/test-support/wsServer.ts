// A minimal WebSocket server on loopback for transport tests: the opening
// handshake, unfragmented text frames both ways, and close. Enough to speak
// line-based JSON-RPC with the page's client without extra packages.

import { createHash } from "node:crypto";
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo, Socket } from "node:net";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

export interface WsPeer {
  /** Text frames received from the client, in order. */
  received: string[];
  sendText(text: string): void;
  close(): void;
}

export interface TestWsServer {
  url: string;
  peers: WsPeer[];
  /** Called for each text frame a client sends. */
  onText: (peer: WsPeer, text: string) => void;
  nextPeer(): Promise<WsPeer>;
  stop(): Promise<void>;
}

function frame(opcode: number, payload: Buffer): Buffer {
  const len = payload.length;
  let header: Buffer;
  if (len < 126) {
    header = Buffer.from([0x80 | opcode, len]);
  } else if (len < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(len, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(len), 2);
  }
  return Buffer.concat([header, payload]);
}

export async function startWsServer(
  options: { answerUpgrade?: boolean } = {},
): Promise<TestWsServer> {
  const answerUpgrade = options.answerUpgrade ?? true;
  const sockets = new Set<Socket>();
  const waiting: Array<(peer: WsPeer) => void> = [];
  const unclaimed: WsPeer[] = [];
  const server: Server = createServer((_req, res) => {
    res.writeHead(426);
    res.end();
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });

  const api: TestWsServer = {
    url: "",
    peers: [],
    onText: () => {},
    nextPeer: () =>
      new Promise<WsPeer>((resolve) => {
        const peer = unclaimed.shift();
        if (peer) resolve(peer);
        else waiting.push(resolve);
      }),
    stop: () =>
      new Promise<void>((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };

  server.on("upgrade", (req: IncomingMessage, socket: Socket) => {
    if (!answerUpgrade) return; // hold the connection open, say nothing
    const key = String(req.headers["sec-websocket-key"] ?? "");
    const accept = createHash("sha1").update(key + GUID).digest("base64");
    socket.write(
      "HTTP/1.1 101 Switching Protocols\r\n" +
        "Upgrade: websocket\r\nConnection: Upgrade\r\n" +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    let buffer = Buffer.alloc(0);
    let closed = false;
    const peer: WsPeer = {
      received: [],
      sendText: (text) => socket.write(frame(0x1, Buffer.from(text, "utf8"))),
      close: () => {
        if (closed) return;
        closed = true;
        socket.write(frame(0x8, Buffer.from([0x03, 0xe8])));
        socket.end();
      },
    };
    socket.on("data", (chunk: Buffer) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (;;) {
        if (buffer.length < 2) return;
        const opcode = buffer[0] & 0x0f;
        const masked = (buffer[1] & 0x80) !== 0;
        let len = buffer[1] & 0x7f;
        let offset = 2;
        if (len === 126) {
          if (buffer.length < 4) return;
          len = buffer.readUInt16BE(2);
          offset = 4;
        } else if (len === 127) {
          if (buffer.length < 10) return;
          len = Number(buffer.readBigUInt64BE(2));
          offset = 10;
        }
        const maskLen = masked ? 4 : 0;
        if (buffer.length < offset + maskLen + len) return;
        const mask = masked ? buffer.subarray(offset, offset + 4) : null;
        const payload = Buffer.from(buffer.subarray(offset + maskLen, offset + maskLen + len));
        if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
        buffer = buffer.subarray(offset + maskLen + len);
        if (opcode === 0x1) {
          const text = payload.toString("utf8");
          peer.received.push(text);
          api.onText(peer, text);
        } else if (opcode === 0x8) {
          if (!closed) {
            closed = true;
            socket.write(frame(0x8, payload.subarray(0, 2)));
            socket.end();
          }
        } else if (opcode === 0x9) {
          socket.write(frame(0xa, payload));
        }
      }
    });
    socket.on("error", () => {});
    api.peers.push(peer);
    const resolve = waiting.shift();
    if (resolve) resolve(peer);
    else unclaimed.push(peer);
  });

  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", () => resolve()));
  const { port } = server.address() as AddressInfo;
  api.url = `ws://127.0.0.1:${port}`;
  return api;
}
