#pragma once
// The files a task gate reads, in a fresh folder: a trust store listing the
// root key of the envelope fixture, envelopes signed by it (or by its
// delegation key) and written as an issuer would, with their modes.

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "support/temp_dir.hpp"
#include "types/envelope.hpp"
#include "types/envelope_fixture.hpp"
#include "types/trust.hpp"

namespace zentu::test {

using zentu_types::envelope::TaskEnvelope;

class GateFiles {
 public:
  GateFiles() : root(1), delegate(2) {}

  // Writes `content` as dir/name with `mode`; returns the path.
  std::string write(const std::string& name, std::string_view content, unsigned mode = 0600) const {
    const std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
    return path;
  }

  std::string trust_store(unsigned mode = 0600) const {
    return write("trust.json", trust_json(zentu_types::test::root_store(root)), mode);
  }

  static std::string trust_json(const zentu_types::trust::TrustStore& s) {
    json::Value keys = json::Value::array();
    for (const auto& k : s.keys)
      keys.push_back({{"key_id", k.key_id},
                      {"algorithm", k.algorithm},
                      {"public_key", k.public_key},
                      {"issuers", k.issuers},
                      {"status", k.status},
                      {"not_before", k.not_before},
                      {"not_after", k.not_after}});
    return json::to_pretty(json::Value{{"keys", keys},
                                       {"revoked_key_ids", s.revoked_key_ids},
                                       {"revoked_task_ids", s.revoked_task_ids},
                                       {"revoked_envelope_digests", s.revoked_envelope_digests}});
  }

  static std::string envelope_json(const TaskEnvelope& env) {
    auto v = zentu_types::envelope::to_value(env);
    if (!v) throw std::runtime_error(v.error());
    return json::to_pretty(*v);
  }

  std::string envelope(const TaskEnvelope& env, const std::string& name = "task.json") const {
    return write(name, envelope_json(env));
  }

  // The fixture's root envelope with this window, signed by the root key.
  TaskEnvelope signed_root(std::string not_before, std::string expires_at) const {
    TaskEnvelope e = zentu_types::test::make_root(delegate);
    e.not_before = std::move(not_before);
    e.expires_at = std::move(expires_at);
    root.sign(e);
    return e;
  }

  // A child of `parent` with the same grants, signed by the delegation key.
  TaskEnvelope signed_child(const TaskEnvelope& parent, std::string task_id) const {
    TaskEnvelope c = zentu_types::test::make_child(parent, std::move(task_id));
    delegate.sign(c);
    return c;
  }

  TempDir dir{"zentu-gate"};
  const zentu_types::test::Key root;
  const zentu_types::test::Key delegate;
};

}  // namespace zentu::test
