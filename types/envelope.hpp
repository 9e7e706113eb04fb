#pragma once
// The signed task envelope: a capability token for one agent task (who it
// acts for, which agents may run it, when it is valid, what it may call, how
// much it may spend, how far it may be delegated) and the signature over all
// of it.
//
// The records are plain values. They are read from a parsed JSON tree with
// strict shape rules (read_envelope), and everything signed, hashed or
// compared about an envelope is computed from the record, never from the text
// it came from: the record is written as a JSON value and then in canonical
// JSON (RFC 8785). Issuers outside this program must produce the same bytes,
// so the member rules of `to_value` are a wire format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"

namespace zentu_types::envelope {

// The product's domain prefix; it opens `api_version` and names the
// identity keys of MCP request metadata.
inline constexpr std::string_view kDomainPrefix = "zentu.dev";
inline constexpr std::string_view kApiVersion = "zentu.dev/v1alpha1";
inline constexpr std::string_view kKind = "TaskEnvelope";
inline constexpr std::string_view kAlgorithm = "Ed25519";
// The signing input is this text, one zero byte, then the canonical JSON of
// the envelope without its signature.
inline constexpr std::string_view kSigningContext = "ZENTU-TASK-ENVELOPE-V1ALPHA1";

struct EnvelopePrincipal {
  std::string subject;
  std::string issuer;
  friend bool operator==(const EnvelopePrincipal&, const EnvelopePrincipal&) = default;
};

struct AgentScope {
  std::vector<std::string> names;
  std::vector<std::string> workload_identities;
  friend bool operator==(const AgentScope&, const AgentScope&) = default;
};

struct ParentRef {
  std::string task_id;
  std::string digest;
  friend bool operator==(const ParentRef&, const ParentRef&) = default;
};

// Which argument values a tool capability allows: any, or exactly those
// whose digest is listed.
struct ArgumentConstraint {
  enum Mode : std::uint8_t { Any, Exact };
  Mode mode = Any;
  std::vector<std::string> hashes;  // Exact only
  friend bool operator==(const ArgumentConstraint&, const ArgumentConstraint&) = default;
};

struct ToolCapability {
  std::string server;
  std::string name;
  std::optional<std::string> tool_schema_sha256;
  std::optional<ArgumentConstraint> arguments;
  friend bool operator==(const ToolCapability&, const ToolCapability&) = default;
};

struct ModelCapability {
  std::string provider;
  std::string name;
  std::optional<std::string> version;
  friend bool operator==(const ModelCapability&, const ModelCapability&) = default;
};

struct DestinationCapability {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> path_prefix;
  friend bool operator==(const DestinationCapability&, const DestinationCapability&) = default;
};

struct CredentialCapability {
  std::string id;
  std::vector<std::string> scopes;
  friend bool operator==(const CredentialCapability&, const CredentialCapability&) = default;
};

struct FilesystemCapability {
  std::string root;
  std::vector<std::string> operations;
  friend bool operator==(const FilesystemCapability&, const FilesystemCapability&) = default;
};

struct Budgets {
  std::uint64_t max_tool_calls = 0;
  std::uint64_t max_model_calls = 0;
  std::uint64_t max_input_tokens = 0;
  std::uint64_t max_output_tokens = 0;
  std::uint64_t max_cost_microusd = 0;
  std::uint64_t max_duration_seconds = 0;
  friend bool operator==(const Budgets&, const Budgets&) = default;
};

struct Capabilities {
  std::vector<ToolCapability> tools;
  std::vector<ModelCapability> models;
  std::vector<DestinationCapability> destinations;
  std::vector<CredentialCapability> credentials;
  std::vector<FilesystemCapability> filesystem;
  std::optional<Budgets> budgets;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct DelegationSigner {
  std::string key_id;
  std::string public_key;
  friend bool operator==(const DelegationSigner&, const DelegationSigner&) = default;
};

struct Delegation {
  std::uint32_t max_depth = 0;
  std::vector<DelegationSigner> signers;
  friend bool operator==(const Delegation&, const Delegation&) = default;
};

struct EnvelopeSignature {
  std::string algorithm;
  std::string key_id;
  std::string value;
  friend bool operator==(const EnvelopeSignature&, const EnvelopeSignature&) = default;
};

struct TaskEnvelope {
  std::string api_version;
  std::string kind;
  std::string task_id;
  std::string audience;
  std::string issuer;
  EnvelopePrincipal principal;
  AgentScope agent_scope;
  std::string issued_at;
  std::string not_before;
  std::string expires_at;
  std::string nonce;
  std::uint32_t depth = 0;
  std::optional<ParentRef> parent;  // none on a root envelope
  Capabilities capabilities;
  Delegation delegation;
  EnvelopeSignature signature;
  friend bool operator==(const TaskEnvelope&, const TaskEnvelope&) = default;
};

// ---- reading ----------------------------------------------------------------

// Why a tree is not an envelope. For diagnostics only: callers answer every
// shape error the same way, and no behaviour depends on the wording.
struct ShapeError {
  std::string what;
};

// Reads an envelope from a parsed document tree (an object, or the array
// form: the members' values in declaration order). Shape only: unknown or
// repeated members, missing required ones, values of the wrong kind and
// integers out of range are refused; what the values say is checked by
// verification. Null reads as none for optional members and is refused
// for every other one, lists included.
zentu::util::Result<TaskEnvelope, ShapeError> read_envelope(const zentu::json::Value& tree);

// ---- canonical form ---------------------------------------------------------

// The envelope as a JSON value (signature included), by the member rules of
// the wire format: optional members left out when none, the optional lists
// left out when empty.
zentu::util::Result<zentu::json::Value, std::string> to_value(const TaskEnvelope& env);

// The JSON value without its `signature` member.
zentu::util::Result<zentu::json::Value, std::string> unsigned_value(const TaskEnvelope& env);

// The bytes an envelope signature covers: kSigningContext, 0x00, then the
// canonical JSON of unsigned_value.
zentu::util::Result<std::string, std::string> signing_input(const TaskEnvelope& env);

// "sha256:" and the lower-case hex SHA-256 of the canonical JSON of the whole
// envelope, signature included (71 characters).
zentu::util::Result<std::string, std::string> envelope_digest(const TaskEnvelope& env);

// "ed25519:" and the unpadded base64url SHA-256 of the given bytes (51
// characters). Callers pass the 32 bytes of an Ed25519 public key.
std::string key_id_for_public_key(std::string_view public_key);

}  // namespace zentu_types::envelope
