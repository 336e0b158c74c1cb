// A model hub on loopback, for the browser tests and the timing probes.
import { createServer } from "node:http";

// A model hub on loopback that refuses everything until a test arms it;
// armed, it serves one model file slowly and holds it half-sent until the
// test releases it, so that a job stays running for as long as the test needs.
// With `refuse` set, it refuses the model files as a gated model is
// refused, its reason in its X-Error-Message header and its body.
// With `hangUp` set, it closes every connection without a reply, as a hub
// that cannot be reached.
export async function startModelHub() {
  const hub = { armed: false, release: null, holdFonts: null, refuse: null, hangUp: false };
  const server = createServer((req, res) => {
    if (hub.hangUp) return void req.socket.destroy();
    if (hub.refuse && req.url.includes("/resolve/main/")) {
      res.writeHead(hub.refuse.status, { "X-Error-Message": hub.refuse.message, "Content-Type": "text/plain" });
      return res.end(hub.refuse.message);
    }
    // Font files: refused, once the test lets the refusal go.
    if (req.url.includes("/google/fonts/") && hub.holdFonts) {
      return void hub.holdFonts.then(() => {
        res.writeHead(404);
        res.end();
      });
    }
    if (!hub.armed) {
      res.writeHead(404);
      return res.end();
    }
    const size = 3_000_000;
    const range = /bytes=(\d+)-(\d+)/.exec(req.headers.range ?? "");
    const from = range ? Number(range[1]) : 0;
    const to = range ? Math.min(Number(range[2]), size - 1) : size - 1;
    res.writeHead(range ? 206 : 200, {
      ETag: '"e2e"',
      "x-repo-commit": "0123456789abcdef0123456789abcdef01234567",
      "Content-Length": String(to - from + 1),
      ...(range ? { "Content-Range": `bytes ${from}-${to}/${size}` } : {}),
    });
    if (to === from) return res.end("x");
    const half = Math.floor((to - from + 1) / 2);
    res.write(Buffer.alloc(half));
    const rest = () => res.end(Buffer.alloc(to - from + 1 - half));
    if (hub.release === "done") rest();
    else hub.release = rest;
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    hub,
    url: `http://127.0.0.1:${server.address().port}`,
    stop() {
      server.closeAllConnections();
      server.close();
    },
  };
}
