// Many MCP client sessions through mcp-wrap with the SDK's own client, a
// few at a time, each sending two tool calls and a tools/list at once (ids
// 1, 2 and 3 after initialize), as a client does that lists its tools while
// calls are under way. The plan is read from the JSON file named by argv[2]:
//   {"command": "...", "args": [...], "env": {...}, "cwd": "...",
//    "sessions": N, "parallel": P}
// Prints a JSON array with one outcome per session:
//   {"tools": [names], "texts": [the two calls' texts]} | {"error": text}
// ZENTU_NODE_MODULES names the node_modules folder.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const require = createRequire(process.env.ZENTU_NODE_MODULES + "/");
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

const giveUp = setTimeout(() => {
  process.stderr.write("sessions not finished within 120 s\n");
  process.exit(2);
}, 120_000);

async function session(n) {
  const transport = new StdioClientTransport({
    command: plan.command,
    args: [...plan.args.map((a) => a.replace("{n}", String(n)))],
    env: plan.env,
    cwd: plan.cwd,
    stderr: "inherit",
  });
  const client = new Client({ name: "zentu-inject-test", version: "1.0.0" });
  try {
    await client.connect(transport);
    const [a, b, listed] = await Promise.all([
      client.callTool({ name: "echo", arguments: { text: "a" } }),
      client.callTool({ name: "echo", arguments: { text: "b" } }),
      client.listTools(),
    ]);
    return {
      tools: listed.tools.map((t) => t.name),
      texts: [a, b].map((r) => (r.content ?? []).map((c) => c.text).join("")),
    };
  } catch (e) {
    return { error: String(e && e.stack ? e.stack : e) };
  } finally {
    await client.close();
  }
}

const outcomes = [];
for (let first = 0; first < plan.sessions; first += plan.parallel) {
  const batch = [];
  for (let n = first; n < Math.min(plan.sessions, first + plan.parallel); ++n) batch.push(session(n));
  outcomes.push(...(await Promise.all(batch)));
}
clearTimeout(giveUp);
process.stdout.write(JSON.stringify(outcomes));
