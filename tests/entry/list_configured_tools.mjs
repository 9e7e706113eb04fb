// Starts one server of an MCP client configuration as a client does (its
// command, args and env, over the SDK's default environment) with the MCP
// SDK's stdio client, and prints the names of the tools it lists.
// Usage: node list_configured_tools.mjs <config.json> <server name>;
// ZENTU_NODE_MODULES names the node_modules folder.
// Prints {"tools": [names...]}; the server's standard error goes to ours.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const [configPath, serverName] = process.argv.slice(2);
const require = createRequire(process.env.ZENTU_NODE_MODULES + "/");
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

const entry = JSON.parse(readFileSync(configPath, "utf8")).mcpServers[serverName];
const giveUp = setTimeout(() => {
  process.stderr.write("no tool list within 60 s\n");
  process.exit(2);
}, 60_000);

const transport = new StdioClientTransport({
  command: entry.command,
  args: entry.args ?? [],
  env: entry.env,
  stderr: "inherit",
});
const client = new Client({ name: "zentu-protect-test", version: "1.0.0" });
await client.connect(transport);
const { tools } = await client.listTools();
await client.close();
clearTimeout(giveUp);
process.stdout.write(JSON.stringify({ tools: tools.map((t) => t.name) }));
