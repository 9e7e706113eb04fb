// Real SDK clients against the proxy: streamed and whole answers, with tools.
// Usage: node clients.mjs <proxy base URL> [oversize]; prints one line per
// check.
import { createRequire } from "node:module";
const require = createRequire(process.env.ZENTU_NODE_MODULES + "/");
const OpenAI = require("openai").default ?? require("openai");
const AnthropicMod = require("@anthropic-ai/sdk");
const Anthropic = AnthropicMod.default ?? AnthropicMod.Anthropic ?? AnthropicMod;

const base = process.argv[2];

// "oversize": bodies over the proxy's limits, sent by clients that keep their
// default retries; prints what each client saw and how often it sent.
if (process.argv[3] === "oversize") {
  let attempts = 0;
  const counting = (url, init) => { attempts += 1; return fetch(url, init); };
  const client = new OpenAI({ apiKey: "sk-test", baseURL: base + "/v1", fetch: counting });
  const report = async (name, call) => {
    attempts = 0;
    try {
      await call();
      console.log(`${name}: accepted`);
    } catch (e) {
      console.log(`${name}: ${e.constructor.name} ${e.status} after ${attempts} attempt(s)`);
    }
  };
  // 5 MB on a model route (limit 2 MiB), 11 MB on the relay (limit 10 MiB).
  await report("model route", () => client.chat.completions.create({
    model: "gpt-4o", messages: [{ role: "user", content: "x".repeat(5_000_000) }] }));
  await report("relay", () => client.embeddings.create({ model: "e", input: "y".repeat(11_000_000) }));
  process.exit(0);
}
const tools = [{ type: "function", function: { name: "read_file", description: "read a file",
  parameters: { type: "object", properties: { path: { type: "string" } } } } }];

const openai = new OpenAI({ apiKey: "sk-test", baseURL: base + "/v1", maxRetries: 0 });
const whole = await openai.chat.completions.create({
  model: "gpt-4o", tools, messages: [{ role: "user", content: "openai whole answer please" }] });
console.log("openai whole: " + whole.choices[0].message.content);
let text = "";
const stream = await openai.chat.completions.create({
  model: "gpt-4o", stream: true, tools, messages: [{ role: "user", content: "openai streamed answer please" }] });
for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? "";
console.log("openai stream: " + text);

const anthropic = new Anthropic({ apiKey: "sk-ant-test", baseURL: base, maxRetries: 0 });
const atools = [{ name: "read_file", description: "read a file", input_schema: { type: "object" } }];
const msg = await anthropic.messages.create({
  model: "claude-sonnet-4", max_tokens: 100, tools: atools,
  messages: [{ role: "user", content: "anthropic whole answer please" }] });
console.log("anthropic whole: " + msg.content[0].text);
let atext = "";
const astream = await anthropic.messages.create({
  model: "claude-sonnet-4", max_tokens: 100, stream: true, tools: atools,
  messages: [{ role: "user", content: "anthropic streamed answer please" }] });
for await (const ev of astream) {
  if (ev.type === "content_block_delta" && ev.delta.type === "text_delta") atext += ev.delta.text;
}
console.log("anthropic stream: " + atext);
