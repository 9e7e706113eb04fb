// The MCP SDK's client through mcp-wrap: calls the tool named by argv[3]
// and lists the tools at the same time, then says its roots changed (a
// notification the wrapper sends at once, so a server sees that both
// requests have been written); prints {"call": text, "tools": [names]} (or
// {"error": text}). Its request ids are 0 (initialize), 1 (the call) and
// 2 (the list).
// Usage: node sdk_call_then_list.mjs <zentu-proxy> <tool> <mcp-wrap arguments...>
// ZENTU_NODE_MODULES names the node_modules folder.
import { createRequire } from "node:module";

const require = createRequire(process.env.ZENTU_NODE_MODULES + "/");
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

const [binary, tool, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: binary, args, env: { ...process.env }, stderr: "inherit" });
const client = new Client(
  { name: "zentu-http-test", version: "1.0.0" },
  { capabilities: { roots: { listChanged: true } } },
);
const out = {};
try {
  await client.connect(transport);
  const calling = client.callTool({ name: tool, arguments: {} }, undefined, { timeout: 20_000 });
  const listing = client.listTools(undefined, { timeout: 20_000 });
  // The SDK writes a request some turns after it is made.
  await new Promise((resolve) => setTimeout(resolve, 20));
  await client.sendRootsListChanged();
  const [called, listed] = await Promise.all([calling, listing]);
  out.call = called.content.map((c) => c.text).join("");
  out.tools = listed.tools.map((t) => t.name);
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
await client.close();
process.stdout.write(JSON.stringify(out));
