// The MCP SDK's client, with sampling, elicitation and roots, speaking to the
// everything server through mcp-wrap: asks the server for a sampling, an
// elicitation and the client's roots (each a request of the server that the
// client answers), runs a long operation that reports its progress, then
// makes 1000 echo calls. Prints one JSON object:
//   {"sampling": text, "elicitation": text, "roots": text,
//    "progress": [{"progress": n, "ms": t}], "result_ms": t, "echoes": n,
//    "echo_errors": [first few]}   or {"error": text}
// Times are milliseconds since the long operation was called.
// Usage: node sdk_http_session.mjs <zentu-proxy> <mcp-wrap arguments...>
// ZENTU_NODE_MODULES names the node_modules folder.
import { createRequire } from "node:module";

const require = createRequire(process.env.ZENTU_NODE_MODULES + "/");
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));
const { CreateMessageRequestSchema, ElicitRequestSchema, ListRootsRequestSchema } = await import(
  require.resolve("@modelcontextprotocol/sdk/types.js")
);

const giveUp = setTimeout(() => {
  process.stdout.write(JSON.stringify({ error: "session not finished within 90 s" }));
  process.exit(2);
}, 90_000);

const [binary, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: binary, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client(
  { name: "zentu-http-test", version: "1.0.0" },
  { capabilities: { sampling: {}, elicitation: {}, roots: { listChanged: true } } },
);
client.setRequestHandler(CreateMessageRequestSchema, async () => ({
  model: "fixture-model",
  role: "assistant",
  content: { type: "text", text: "sampled by the client" },
}));
client.setRequestHandler(ElicitRequestSchema, async () => ({ action: "accept", content: { name: "Ada Lovelace" } }));
client.setRequestHandler(ListRootsRequestSchema, async () => ({
  roots: [{ uri: "file:///work/fixture-root", name: "fixture-root" }],
}));

const text = (r) => r.content.map((c) => c.text).join("");
const out = {};
try {
  await client.connect(transport);
  // Each waits for the client's answer inside the call's reply stream (the
  // roots request may come on the server's own stream).
  const timeout = { timeout: 20_000 };
  out.sampling = text(
    await client.callTool({ name: "trigger-sampling-request", arguments: { prompt: "hi", maxTokens: 5 } }, undefined, timeout),
  );
  out.elicitation = text(
    await client.callTool({ name: "trigger-elicitation-request", arguments: {} }, undefined, timeout),
  );
  out.roots = text(await client.callTool({ name: "get-roots-list", arguments: {} }, undefined, timeout));

  // The SDK drops progress that comes after its call's result.
  out.progress = [];
  const start = performance.now();
  const long = await client.callTool(
    { name: "trigger-long-running-operation", arguments: { duration: 3, steps: 3 } },
    undefined,
    { onprogress: (p) => out.progress.push({ progress: p.progress, ms: performance.now() - start }), timeout: 30_000 },
  );
  out.result_ms = performance.now() - start;
  out.long = text(long);

  out.echoes = 0;
  out.echo_errors = [];
  for (let batch = 0; batch < 10; batch++) {
    const calls = [];
    for (let i = 0; i < 100; i++) {
      const n = batch * 100 + i;
      calls.push(
        client
          .callTool({ name: "echo", arguments: { message: `m${n}` } })
          .then((r) => {
            if (text(r) === `Echo: m${n}`) out.echoes++;
            else if (out.echo_errors.length < 3) out.echo_errors.push(text(r));
          })
          .catch((e) => {
            if (out.echo_errors.length < 3) out.echo_errors.push(String(e));
          }),
      );
    }
    await Promise.all(calls);
  }
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
clearTimeout(giveUp);
await client.close();
process.stdout.write(JSON.stringify(out));
