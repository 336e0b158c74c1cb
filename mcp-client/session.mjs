// A whole agent session against `velumi --headless` with the official MCP
// TypeScript SDK and its Streamable HTTP client transport: connect, list
// the tools, open a project, apply an operation, undo, redo, start a
// pipeline, see the refusals, close, end the session.
//
//   node session.mjs --velumi ../build/shell/velumi
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";

function parseArgs(argv) {
  const args = { velumi: "../build/shell/velumi" };
  for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, "")] = argv[i + 1];
  return args;
}

async function startVelumi(binary) {
  const dataRoot = realpathSync(mkdtempSync(join(tmpdir(), "velumi-mcp-test-")));
  const child = spawn(binary, ["--headless", "--port", "0"], {
    env: { ...process.env, VELUMI_DATA_ROOT: dataRoot },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`velumi did not start:\n${output}`)), 30_000);
    const onData = (chunk) => {
      output += chunk;
      const match = /headless: open (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.once("exit", (code) => reject(new Error(`velumi exited with ${code}:\n${output}`)));
  });
  return {
    url,
    dataRoot,
    async stop() {
      child.kill("SIGINT");
      await new Promise((resolve) => {
        const timer = setTimeout(() => {
          child.kill("SIGKILL");
          resolve();
        }, 5_000);
        child.once("exit", () => {
          clearTimeout(timer);
          resolve();
        });
      });
      rmSync(dataRoot, { recursive: true, force: true });
    },
  };
}

// The application object is published a moment after the server listens.
async function waitUntilReady(url) {
  for (let i = 0; i < 300; ++i) {
    const reply = await fetch(new URL("api/v1/meta", url));
    if (reply.status === 200) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("the application never became ready");
}

async function expectToolError(promise, code, messageStart) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof McpError, `expected an McpError, got ${error}`);
    assert.equal(error.code, code);
    assert.ok(error.message.includes(messageStart), `message: ${error.message}`);
    return true;
  });
}

const uuidV4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const velumi = await startVelumi(args.velumi);
  try {
    await waitUntilReady(velumi.url);
    const endpoint = new URL("mcp", velumi.url);
    const transport = new StreamableHTTPClientTransport(endpoint);
    const client = new Client({ name: "velumi-sdk-test", version: "1.0.0" });
    await client.connect(transport);

    assert.equal(client.getServerVersion().name, "velumi");
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.getInstructions(), undefined);
    assert.match(transport.sessionId, uuidV4);

    const { tools, nextCursor } = await client.listTools();
    assert.equal(nextCursor, undefined);
    assert.deepEqual(
      tools.map((tool) => tool.name),
      [
        "velumi.apply",
        "velumi.close_project",
        "velumi.open_project",
        "velumi.redo",
        "velumi.start_pipeline",
        "velumi.undo",
      ],
    );
    const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
    assert.deepEqual(byName["velumi.undo"].inputSchema, { type: "object", properties: {} });
    assert.equal(byName["velumi.apply"].description, "Apply an Op to the active scene");
    assert.deepEqual(byName["velumi.apply"].inputSchema.required, ["op"]);
    assert.deepEqual(byName["velumi.open_project"].inputSchema.required, ["path"]);
    assert.deepEqual(byName["velumi.open_project"].inputSchema.properties.createName.type, ["string", "null"]);
    const pipeline = byName["velumi.start_pipeline"].inputSchema;
    assert.deepEqual(pipeline.required, ["steps"]);
    assert.deepEqual(pipeline.$defs, { ReadingOrder: { type: "string", enum: ["rtl", "ltr", "custom"] } });
    assert.equal(pipeline.$schema, "https://json-schema.org/draft/2020-12/schema");

    // Before a project is open.
    await expectToolError(client.callTool({ name: "velumi.undo", arguments: {} }), -32603, "no project open");
    await expectToolError(
      client.callTool({ name: "velumi.start_pipeline", arguments: { steps: ["detect"] } }),
      -32600,
      "no project open",
    );

    const opened = await client.callTool({
      name: "velumi.open_project",
      arguments: { path: "agent.vlmproj", createName: "Agent" },
    });
    assert.equal(opened.isError, false);
    assert.deepEqual(opened.structuredContent, {
      name: "Agent",
      path: join(velumi.dataRoot, "projects", "agent.vlmproj"),
    });
    assert.deepEqual(JSON.parse(opened.content[0].text), opened.structuredContent);

    const applied = await client.callTool({
      name: "velumi.apply",
      arguments: { op: { updateProjectMeta: { patch: { name: "Renamed by agent" } } } },
    });
    assert.deepEqual(applied.structuredContent, { epoch: 1 });
    assert.equal(applied.content[0].text, '{"epoch":1}');

    const undone = await client.callTool({ name: "velumi.undo" });
    assert.deepEqual(undone.structuredContent, { epoch: 2 });
    const nothingLeft = await client.callTool({ name: "velumi.undo" });
    assert.deepEqual(nothingLeft.structuredContent, { epoch: null });
    const redone = await client.callTool({ name: "velumi.redo" });
    assert.deepEqual(redone.structuredContent, { epoch: 3 });

    // The HTTP routes see the agent's edit: one project, one history.
    const scene = await (await fetch(new URL("api/v1/scene.json", velumi.url))).text();
    assert.ok(scene.includes("Renamed by agent"), scene.slice(0, 200));

    // Steps are checked as the pipeline route checks them; a started job is
    // listed with the others, so it can be cancelled.
    await expectToolError(
      client.callTool({ name: "velumi.start_pipeline", arguments: { steps: ["no-such-engine"] } }),
      -32602,
      "unknown engine: no-such-engine",
    );
    const started = await client.callTool({
      name: "velumi.start_pipeline",
      arguments: { steps: ["velumi-renderer"], readingOrder: "rtl" },
    });
    assert.match(started.structuredContent.jobId, uuidV4);
    const operations = await (await fetch(new URL("api/v1/operations", velumi.url))).json();
    assert.ok(
      JSON.stringify(operations).includes(started.structuredContent.jobId),
      JSON.stringify(operations).slice(0, 300),
    );

    await expectToolError(
      client.callTool({ name: "velumi.apply", arguments: {} }),
      -32602,
      "failed to deserialize parameters: ",
    );
    await expectToolError(
      client.callTool({ name: "velumi.open_project", arguments: { path: "/tmp", createName: "Escape" } }),
      -32602,
      "agents may open or create only project directories directly ",
    );

    const closed = await client.callTool({ name: "velumi.close_project" });
    assert.equal(closed.isError, false);
    assert.equal(closed.content[0].text, "null");
    await expectToolError(client.callTool({ name: "velumi.redo" }), -32603, "no project open");

    const sessionId = transport.sessionId;
    await transport.terminateSession();
    await client.close();
    const after = await fetch(endpoint, {
      method: "POST",
      headers: {
        "Content-Type": "application/json",
        Accept: "application/json, text/event-stream",
        "Mcp-Session-Id": sessionId,
      },
      body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
    });
    assert.equal(after.status, 404);
    assert.equal(await after.text(), "Not Found: Session not found");
    console.log("mcp sdk session: ok");
  } finally {
    await velumi.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
