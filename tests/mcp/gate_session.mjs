// One MCP client session through mcp-wrap with the SDK's own client and
// stdio transport, following a plan read from the JSON file named by argv[2]:
//   {"command": "...", "args": [...], "env": {...}, "cwd": "...",
//    "steps": [{"list": true} | {"call": name, "arguments": {...}, "meta": {...}, "approve": true}
//              | {"read": uri} | {"prompt": name, "arguments": {...}} | {"ping": true}
//              | {"parallel": [steps...]}]}
// A step with "approve" that is refused runs the command named after
// "Grant it with: " through sh (as a user pastes it), then calls again.
// Prints a JSON array with one outcome per step:
//   {"tools": [names]} | {"result": {...}} | {"error": {"code": C, "message": M}}
//   (an approved step adds "approved": <the command's output> and "retry": <outcome>);
//   a parallel step gives {"parallel": [outcomes]}, each outcome with "ms",
//   the milliseconds from the start of the parallel step to its answer.
// ZENTU_NODE_MODULES names the node_modules folder.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const require = createRequire(process.env.ZENTU_NODE_MODULES + "/");
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

const giveUp = setTimeout(() => {
  process.stderr.write("session not finished within 60 s\n");
  process.exit(2);
}, 60_000);

const transport = new StdioClientTransport({
  command: plan.command,
  args: plan.args,
  env: plan.env,
  cwd: plan.cwd,
  stderr: "inherit",
});
const client = new Client({ name: "zentu-gate-test", version: "1.0.0" });
await client.connect(transport);

async function call(step) {
  try {
    if (step.read !== undefined) return { result: await client.readResource({ uri: step.read }) };
    if (step.prompt !== undefined) {
      return { result: await client.getPrompt({ name: step.prompt, arguments: step.arguments }) };
    }
    if (step.ping) return { result: await client.ping() };
    const params = { name: step.call, arguments: step.arguments };
    if (step.meta) params._meta = step.meta;
    return { result: await client.callTool(params) };
  } catch (e) {
    if (typeof e.code !== "number") throw e;
    const prefix = `MCP error ${e.code}: `;
    return { error: { code: e.code, message: e.message.startsWith(prefix) ? e.message.slice(prefix.length) : e.message } };
  }
}

const outcomes = [];
for (const step of plan.steps) {
  if (step.parallel) {
    const started = Date.now();
    const all = await Promise.all(
      step.parallel.map(async (inner) => ({ ...(await call(inner)), ms: Date.now() - started })),
    );
    outcomes.push({ parallel: all });
    continue;
  }
  if (step.list) {
    const { tools } = await client.listTools();
    outcomes.push({ tools: tools.map((t) => t.name) });
    continue;
  }
  const outcome = await call(step);
  const hint = outcome.error?.message.split("Grant it with: ")[1];
  if (step.approve && hint !== undefined) {
    outcome.approved = execFileSync("sh", ["-c", hint], { env: plan.env, encoding: "utf8" });
    outcome.retry = await call(step);
  }
  outcomes.push(outcome);
}
await client.close();
clearTimeout(giveUp);
process.stdout.write(JSON.stringify(outcomes));
