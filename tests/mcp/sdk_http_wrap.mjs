// The MCP SDK's own client on both sides of a comparison: straight to a
// Streamable HTTP server, and through `zentu-proxy mcp-wrap --url` on the
// wrapper's stdio. Lists the tools both ways and calls get-sum through the
// wrapper; prints what it got as one JSON object.
// Usage: node sdk_http_wrap.mjs <zentu-proxy> <url> <session>
// ZENTU_NODE_MODULES names the node_modules folder; the wrapper gets this
// process's whole environment.
import { createRequire } from "node:module";

const modules = process.env.ZENTU_NODE_MODULES;
const require = createRequire(modules + "/");
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));
const { StreamableHTTPClientTransport } = await import(
  require.resolve("@modelcontextprotocol/sdk/client/streamableHttp.js")
);

const [binary, url, session] = process.argv.slice(2);
const out = {};

const direct = new Client({ name: "zentu-direct", version: "1.0.0" });
try {
  await direct.connect(new StreamableHTTPClientTransport(new URL(url)));
  out.direct = (await direct.listTools()).tools.map((t) => t.name);
} catch (e) {
  out.error = "direct: " + String(e && e.stack ? e.stack : e);
}
await direct.close();

const transport = new StdioClientTransport({
  command: binary,
  args: ["mcp-wrap", "--name", "ev", "--url", url, "--session", session],
  env: { ...process.env },
  stderr: "inherit",
});
const wrapped = new Client({ name: "zentu-wrapped", version: "1.0.0" });
try {
  await wrapped.connect(transport);
  out.wrapped = (await wrapped.listTools()).tools.map((t) => t.name);
  const sum = await wrapped.callTool({ name: "get-sum", arguments: { a: 40, b: 2 } });
  out.sum = sum.content.map((c) => c.text).join("");
} catch (e) {
  out.error = "wrapped: " + String(e && e.stack ? e.stack : e);
}
await wrapped.close();
process.stdout.write(JSON.stringify(out));
