// The MCP SDK's own client, speaking to a server through mcp-wrap: lists the
// tools, calls get-sum, and prints what it got as one JSON object.
// Usage: node sdk_wrap_client.mjs <zentu-proxy> <mcp-wrap arguments...>
// ZENTU_NODE_MODULES names the node_modules folder; the wrapper gets this
// process's whole environment.
import { createRequire } from "node:module";

const modules = process.env.ZENTU_NODE_MODULES;
const require = createRequire(modules + "/");
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

const [binary, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: binary, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client({ name: "zentu-wrap-test", version: "1.0.0" });
const out = {};
try {
  await client.connect(transport);
  const { tools } = await client.listTools();
  out.tools = tools.map((t) => t.name);
  const sum = await client.callTool({ name: "get-sum", arguments: { a: 40, b: 2 } });
  out.sum = sum.content.map((c) => c.text).join("");
  try {
    await client.request({ method: "prompts/create", params: {} }, (await import(require.resolve("zod"))).z.any());
  } catch (e) {
    out.refused = { code: e.code, message: e.message };
  }
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
await client.close();
process.stdout.write(JSON.stringify(out));
