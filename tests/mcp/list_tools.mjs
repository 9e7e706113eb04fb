// Reads the tools/list of the everything server once with the MCP SDK's own
// client, and digests each tool independently of the program under test.
// Usage: node list_tools.mjs; ZENTU_NODE_MODULES names the node_modules folder.
// Prints {"tools": [...], "reordered": [...], "digests": {name: digest}}.
import { createHash } from "node:crypto";
import { createRequire } from "node:module";

const modules = process.env.ZENTU_NODE_MODULES;
const require = createRequire(modules + "/");
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

const transport = new StdioClientTransport({
  command: process.execPath,
  args: [modules + "/@modelcontextprotocol/server-everything/dist/index.js", "stdio"],
  stderr: "ignore",
});
const client = new Client({ name: "zentu-pin-test", version: "1.0.0" });
await client.connect(transport);
const { tools } = await client.listTools();
await client.close();

// Canonical text: object members in code-unit order at every depth.
function canonical(v) {
  if (Array.isArray(v)) return "[" + v.map(canonical).join(",") + "]";
  if (v !== null && typeof v === "object")
    return "{" + Object.keys(v).sort().map((k) => JSON.stringify(k) + ":" + canonical(v[k])).join(",") + "}";
  return JSON.stringify(v);
}
const digests = {};
for (const t of tools) {
  const parts = [t.name, t.description, t.inputSchema, t.annotations].map((p) => (p === undefined ? null : p));
  digests[t.name] = createHash("sha256").update(canonical(parts), "utf8").digest("hex").slice(0, 16);
}

// The same tools with the members of every object in reverse order.
function reversed(v) {
  if (Array.isArray(v)) return v.map(reversed);
  if (v !== null && typeof v === "object") {
    const out = {};
    for (const k of Object.keys(v).reverse()) out[k] = reversed(v[k]);
    return out;
  }
  return v;
}
process.stdout.write(JSON.stringify({ tools, reordered: tools.map(reversed), digests }));
