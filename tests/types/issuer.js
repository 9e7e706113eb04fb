// An envelope issuer outside the program, for the envelope tests: Ed25519
// keys and signatures from Node's own crypto, canonical JSON as
// JSON.stringify over sorted keys. Writes into the folder given as the first
// argument:
//   trust.json        the root key, listed for the issuer
//   root.json         a root envelope, members in no particular order
//   root-array.json   the same envelope in the array form
//   root.input        the bytes its signature covers
//   child.json        a child signed by the root's delegation key
//   expected.json     digests and key ids as this issuer computes them
// The second and third arguments, when given, are the root's not_before and
// expires_at (RFC 3339, "Z"); the child ends when the root does, written with
// the offset -04:00.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');

const out = process.argv[2];
const notBefore = process.argv[3] || '2030-01-01T00:00:00Z';
const expiresAt = process.argv[4] || '2031-01-01T00:00:00Z';

// The same instant as `text`, written with the offset -04:00.
function minus4h(text) {
  const shifted = new Date(Date.parse(text) - 4 * 3600 * 1000).toISOString();
  return shifted.replace('.000Z', 'Z').replace(/Z$/, '-04:00');
}

function canonical(v) {
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  if (v !== null && typeof v === 'object') {
    return '{' + Object.keys(v).sort().map((k) => JSON.stringify(k) + ':' + canonical(v[k])).join(',') + '}';
  }
  return JSON.stringify(v);
}

function publicKey(key) {
  return crypto.createPublicKey(key).export({ format: 'jwk' }).x; // base64url, unpadded
}

function keyId(publicText) {
  return 'ed25519:' + crypto.createHash('sha256').update(Buffer.from(publicText, 'base64url')).digest('base64url');
}

function signingInput(env) {
  const { signature, ...unsigned } = env;
  return Buffer.concat([Buffer.from('ZENTU-TASK-ENVELOPE-V1ALPHA1'), Buffer.from([0]), Buffer.from(canonical(unsigned), 'utf8')]);
}

function sign(env, key) {
  env.signature = { algorithm: 'Ed25519', key_id: keyId(publicKey(key)), value: '' };
  env.signature.value = crypto.sign(null, signingInput(env), key).toString('base64url');
}

function digest(env) {
  return 'sha256:' + crypto.createHash('sha256').update(canonical(env), 'utf8').digest('hex');
}

const root = crypto.generateKeyPairSync('ed25519').privateKey;
const delegate = crypto.generateKeyPairSync('ed25519').privateKey;

// Members in an order of their own: the canonical form sorts them.
const env = {
  signature: null,
  delegation: { signers: [{ public_key: publicKey(delegate), key_id: keyId(publicKey(delegate)) }], max_depth: 2 },
  capabilities: {
    budgets: {
      max_tool_calls: 20,
      max_model_calls: 10,
      max_input_tokens: 100000,
      max_output_tokens: 20000,
      max_cost_microusd: 9007199254740991,
      max_duration_seconds: 0,
    },
    tools: [
      { server: 'fs', name: 'read_file', arguments: { mode: 'any' } },
      { server: 'fs', name: 'write_file', tool_schema_sha256: 'sha256:' + 'ab'.repeat(32), arguments: { mode: 'exact', hashes: ['sha256:' + 'cd'.repeat(32)] } },
    ],
    models: [{ provider: 'anthropic', name: 'claude', version: '2025-01' }],
    destinations: [{ scheme: 'https', host: 'API.example.com', port: 443, path_prefix: '/v1/' }],
    credentials: [{ id: 'github', scopes: ['repo'] }],
    filesystem: [{ root: '/home/dev/project', operations: ['read', 'write'] }],
  },
  depth: 0,
  nonce: 'nonce\u001f/\u00e9\u{1F600}',
  expires_at: expiresAt,
  not_before: notBefore,
  issued_at: '2029-12-31T23:00:00Z',
  agent_scope: { names: ['claude-code', 'reviewer'], workload_identities: ['spiffe://dev/agent'] },
  principal: { subject: 'Zo\u00eb "Z" O\'Brien\t<zoe@example.com>', issuer: 'https://idp.example' },
  issuer: 'https://issuer.example',
  audience: 'mcp://local',
  task_id: 'task-7f3a',
  kind: 'TaskEnvelope',
  api_version: 'zentu.dev/v1alpha1',
};
sign(env, root);

const order = ['api_version', 'kind', 'task_id', 'audience', 'issuer', 'principal', 'agent_scope', 'issued_at',
  'not_before', 'expires_at', 'nonce', 'depth', 'parent', 'capabilities', 'delegation', 'signature'];
const asArray = order.map((m) => (m in env ? env[m] : null));
asArray[5] = [env.principal.subject, env.principal.issuer];

const child = JSON.parse(JSON.stringify(env));
child.task_id = 'task-7f3a.1';
child.depth = 1;
child.parent = { task_id: env.task_id, digest: digest(env) };
child.agent_scope = { names: ['reviewer'] };
child.capabilities.tools = [child.capabilities.tools[1]];
child.capabilities.destinations[0].host = 'api.EXAMPLE.com';
child.capabilities.destinations[0].path_prefix = '/v1/./messages';
child.capabilities.budgets.max_tool_calls = 5;
child.expires_at = minus4h(expiresAt); // the parent's end, written with an offset
child.delegation.max_depth = 1;
sign(child, delegate);

const trust = {
  comment: 'written by the test issuer',
  keys: [{
    key_id: keyId(publicKey(root)), algorithm: 'Ed25519', public_key: publicKey(root), issuers: ['https://issuer.example'],
    status: 'active', not_before: '2020-01-01T00:00:00Z', not_after: '2040-01-01T00:00:00Z',
  }],
  revoked_key_ids: [],
};

const write = (name, data) => fs.writeFileSync(path.join(out, name), data, { mode: 0o600 });
write('trust.json', JSON.stringify(trust, null, 2));
write('root.json', JSON.stringify(env, null, 2) + '\n');
write('root-array.json', JSON.stringify(asArray));
write('root.input', signingInput(env));
write('child.json', JSON.stringify(child, null, 1));
write('expected.json', JSON.stringify({
  root_digest: digest(env),
  child_digest: digest(child),
  root_key_id: keyId(publicKey(root)),
  delegate_key_id: keyId(publicKey(delegate)),
}));
