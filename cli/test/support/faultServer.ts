// A loopback HTTP peer that misbehaves on purpose: it accepts and never answers, sends the
// headers and then stalls the body, or sends its body in slow pieces. Written on bare
// sockets, since a real HTTP server always finishes what it starts.
import { createServer, type Socket } from "node:net";

export type Fault =
  | { kind: "silent" }
  /** The headers announce `body`, only its first half is sent. */
  | { kind: "stall"; body: string }
  | { kind: "answer"; status?: number; body: string }
  /** `body` in `pieces` parts, one every `everyMs`. */
  | { kind: "trickle"; body: string; pieces: number; everyMs: number };

export interface FaultServer {
  url: string;
  /** "METHOD /path" of every request seen. */
  requests: string[];
  stop(): Promise<void>;
}

function head(status: number, length: number): string {
  return `HTTP/1.1 ${status} X\r\ncontent-type: application/json\r\ncontent-length: ${length}\r\nconnection: close\r\n\r\n`;
}

export async function startFaultServer(choose: (method: string, path: string) => Fault): Promise<FaultServer> {
  const sockets = new Set<Socket>();
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const requests: string[] = [];
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
    let seen = "";
    let started = false;
    socket.on("data", (data) => {
      if (started) return;
      seen += data.toString("latin1");
      if (!seen.includes("\r\n")) return;
      started = true;
      const [method = "", path = ""] = seen.slice(0, seen.indexOf("\r\n")).split(" ");
      requests.push(`${method} ${path}`);
      const fault = choose(method, path);
      if (fault.kind === "silent") return;
      const body = Buffer.from(fault.body);
      if (fault.kind === "stall") {
        socket.write(head(200, body.length));
        socket.write(body.subarray(0, body.length >> 1));
      } else if (fault.kind === "answer") {
        socket.end(Buffer.concat([Buffer.from(head(fault.status ?? 200, body.length)), body]));
      } else {
        socket.write(head(200, body.length));
        const size = Math.ceil(body.length / fault.pieces);
        let at = 0;
        const next = () => {
          socket.write(body.subarray(at, at + size));
          at += size;
          if (at >= body.length) return void socket.end();
          const timer = setTimeout(next, fault.everyMs);
          timers.add(timer);
        };
        next();
      }
    });
  });
  await new Promise<void>((ready) => server.listen(0, "127.0.0.1", () => ready()));
  const { port } = server.address() as { port: number };
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    stop: () =>
      new Promise<void>((done) => {
        for (const timer of timers) clearTimeout(timer);
        for (const socket of sockets) socket.destroy();
        server.close(() => done());
      }),
  };
}
