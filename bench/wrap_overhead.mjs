// The time mcp-wrap adds to a tools/call: the MCP SDK's client calls the
// everything server's echo tool, one call at a time, straight and through
// the wrapper, in alternating runs, and prints the median and 99th
// percentile of each way and what the wrapper adds to them.
//   node wrap_overhead.mjs <plan.json>
//   plan: {"modules": node_modules, "server": [command...], "calls": N,
//          "warmup": N, "runs": N,
//          "ways": [{"name": ..., "command": ..., "args": [...], "env": {...}}]}
// The first way is the direct one the others are compared with.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const plan = JSON.parse(readFileSync(process.argv[2], "utf8"));
const require = createRequire(plan.modules + "/");
const { Client } = await import(require.resolve("@modelcontextprotocol/sdk/client/index.js"));
const { StdioClientTransport } = await import(require.resolve("@modelcontextprotocol/sdk/client/stdio.js"));

async function run(way) {
  const transport = new StdioClientTransport({ command: way.command, args: way.args, env: way.env, stderr: "ignore" });
  const client = new Client({ name: "zentu-wrap-bench", version: "1.0.0" });
  await client.connect(transport);
  const call = () => client.callTool({ name: "echo", arguments: { message: "hello" } });
  for (let i = 0; i < plan.warmup; ++i) await call();
  const times = [];
  for (let i = 0; i < plan.calls; ++i) {
    const t0 = process.hrtime.bigint();
    const r = await call();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    if (r.isError) throw new Error(`${way.name}: the call failed: ${JSON.stringify(r)}`);
  }
  await client.close();
  return times;
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
const samples = Object.fromEntries(plan.ways.map((w) => [w.name, []]));
for (let r = 0; r < plan.runs; ++r) for (const way of plan.ways) samples[way.name].push(...(await run(way)));

const rows = plan.ways.map((w) => {
  const s = samples[w.name].slice().sort((a, b) => a - b);
  return { name: w.name, median: quantile(s, 0.5), p99: quantile(s, 0.99) };
});
const base = rows[0];
console.log(`${plan.runs} runs x ${plan.calls} calls per way (after ${plan.warmup} warm-up calls), times in ms`);
console.log("way".padEnd(34) + "median".padStart(9) + "p99".padStart(9) + "  added median".padStart(15) + "added p99".padStart(11));
for (const r of rows) {
  const added = r === base ? ["", ""] : [(r.median - base.median).toFixed(3), (r.p99 - base.p99).toFixed(3)];
  console.log(
    r.name.padEnd(34) + r.median.toFixed(3).padStart(9) + r.p99.toFixed(3).padStart(9) + added[0].padStart(15) + added[1].padStart(11),
  );
}
