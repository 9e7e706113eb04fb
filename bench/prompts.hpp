#pragma once
// Prompts shared by the in-process stage benches.

#include <string>

namespace zentu::bench {

inline constexpr std::size_t kLargePromptBytes = 200 * 1024;

// A 200 KB coding-agent prompt: pasted files in tags, fenced Python, Rust and
// JSON, instructions, and (unless `secrets` is false) one configuration block
// with secrets every few files. A `salt` goes into every code block, so that
// each salt gives blocks never seen before.
inline std::string coding_prompt(std::size_t bytes = kLargePromptBytes, bool secrets = true,
                                 const std::string& salt = "") {
  std::string out;
  out.reserve(bytes + 8192);
  for (int i = 0; out.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    out += "Step " + n +
           ": the handler must keep the session state consistent.   \n"
           "Check the error path and the retry loop before changing anything.\n\n";
    out += "<file path=\"src/mod" + n + ".py\">\n```python\n\"\"\"Module " + n + salt +
           ".\"\"\"\nimport os\n\n"
           "def load(path):  # read one file\n    \"\"\"Read the file.\"\"\"\n    with open(path) as f:\n"
           "        return f.read()\n\nclass Store:\n    def get(self, k):\n        return self.d.get(k)\n```\n"
           "</file>\n\n";
    out += "```rust\n/// Adds one" + salt + ".\nfn add_" + n + "(a: i32) -> i32 {\n    a + 1\n}\n```\n\n";
    out += "```json\n{\n  \"id\": " + n + ",\n  \"tags\": [\"a\", \"b\"],\n  \"ok\": true\n}\n```\n\n";
    if (secrets && i % 16 == 0)
      out +=
          "export DATABASE_URL=postgres://app:s3cr3t@db.internal:5432/prod\n"
          "password = \"correct-horse-battery\"\n";
  }
  out.resize(bytes);
  return out;
}

}  // namespace zentu::bench
