// A loopback fake of the image-generation service for the browser test:
// the authorization server's device-code sign-in (user code, device-token
// polls refused until the test approves, code exchange), its verification
// page, and the streamed responses endpoint answering with one image.
import { createServer } from "node:http";

const CLIENT_ID = "velumi-e2e-client";
const NAMESPACE_CLAIM = "https://auth.e2e.test/claims";

const base64url = (value) => Buffer.from(JSON.stringify(value)).toString("base64url");
// An unsigned JWT whose namespace claim names the account.
const jwt = (claims) => `${base64url({ alg: "none" })}.${base64url(claims)}.c2ln`;

export async function startCodexFake(imagePng) {
  const accountId = "acct-e2e-2468";
  const accessToken = jwt({ [NAMESPACE_CLAIM]: { chatgpt_account_id: accountId }, sub: "access" });
  const idToken = jwt({ [NAMESPACE_CLAIM]: { chatgpt_account_id: accountId }, sub: "id" });
  const userCode = "WXYZ-2468";
  const log = [];
  let approved = false;

  const json = (res, status, value) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(value));
  };
  const routes = {
    "POST /api/accounts/deviceauth/usercode": (req, res, body) => {
      if (JSON.parse(body).client_id !== CLIENT_ID) return json(res, 400, { error: "unknown client" });
      json(res, 200, { device_auth_id: "device-e2e", usercode: userCode, interval: "1" });
    },
    "POST /api/accounts/deviceauth/token": (req, res) =>
      approved
        ? json(res, 200, { authorization_code: "code-e2e", code_challenge: "challenge-e2e", code_verifier: "verifier-e2e" })
        : json(res, 404, { error: "authorization_pending" }),
    "POST /oauth/token": (req, res) =>
      json(res, 200, {
        id_token: idToken,
        access_token: accessToken,
        refresh_token: "refresh-e2e",
        token_type: "Bearer",
        expires_in: 3600,
      }),
    "GET /codex/device": (req, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>Device sign-in</title><p>Enter the code shown by Velumi.</p>");
    },
    "POST /backend-api/codex/responses": (req, res) => {
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      const event = (value) => res.write(`data: ${JSON.stringify(value)}\n\n`);
      event({ type: "response.created" });
      event({
        type: "response.output_item.done",
        item: { type: "image_generation_call", result: Buffer.from(imagePng).toString("base64") },
      });
      res.end("data: [DONE]\n\n");
    },
  };

  const server = createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const path = req.url.split("?")[0];
      log.push({ method: req.method, path, headers: req.headers, body });
      const route = routes[`${req.method} ${path}`];
      if (!route) return json(res, 404, { error: "no such route" });
      route(req, res, body);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const url = `http://127.0.0.1:${server.address().port}`;

  return {
    url,
    userCode,
    accountId,
    accessToken,
    // What Velumi is started with to use this fake.
    settings: {
      VELUMI_CODEX_AUTH_ENDPOINT: url,
      VELUMI_CODEX_RESPONSES_ENDPOINT: `${url}/backend-api/codex/responses`,
      VELUMI_CODEX_CLIENT_ID: CLIENT_ID,
      VELUMI_CODEX_NAMESPACE_CLAIM: NAMESPACE_CLAIM,
    },
    approve() {
      approved = true;
    },
    requests: (path) => log.filter((entry) => entry.path === path),
    count: (path) => log.filter((entry) => entry.path === path).length,
    // Until `test` holds for what the fake has received.
    async waitFor(test, what, timeoutMs = 60_000) {
      const started = Date.now();
      while (!test()) {
        if (Date.now() - started > timeoutMs) throw new Error(`the fake service never saw ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
    },
    async stop() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
