/*
 * Picks one of three actions from the first argument, works through the scenarios and turns the
 * outcome into an exit status. A missing or unknown action matches no branch and ends at the usage
 * line. The streams and components are parameters, so the same code can write to a buffer and run
 * against substitutes, while the one-argument overload binds the real ones.
 */
#include "entry/corpus.hpp"

#include <iostream>
#include <string>
#include <string_view>

#include "corpus/corpus.hpp"

namespace zentu::entry {

namespace {

constexpr std::string_view kUsage = "usage: zentu-proxy corpus list|run|matrix [--json]";

// `text` left-aligned in `width` characters; a longer text is kept whole.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  // The test also keeps the unsigned subtraction from wrapping: "PASS" in width 8 gains four
  // spaces, a 30-character id in width 28 gains none.
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

}  // namespace

int cmd_corpus(Args args, const corpus::Components& components, std::ostream& out, std::ostream& err) {
  const std::string_view action = args.empty() ? std::string_view() : std::string_view(args[0]);
  const bool as_json = has_switch(args, "--json");

  if (action == "list") {
    if (as_json) {
      out << corpus::listing_json() << "\n";
    } else {
      for (const auto& s : corpus::corpus())
        out << padded(s.id, 28) << " [" << padded(s.category, 12) << "] " << s.title << "\n";
    }
    out << std::flush;
    return 0;
  }

  if (action == "run") {
    std::size_t failures = 0;
    for (const auto& s : corpus::corpus()) {
      auto run = corpus::run_scenario(s, components);
      if (run) {
        out << "PASS  " << s.id << "\n";
      } else {
        out << "FAIL  " << s.id << ": " << run.error() << "\n";
        // A failure is only counted here, so one run reports every failing scenario.
        ++failures;
      }
      // Flushed per scenario, so earlier results are visible while a slow one runs.
      out << std::flush;
    }
    if (failures > 0) {
      err << failures << " scenario(s) failed\n";
      return 1;
    }
    out << "all " << corpus::corpus().size() << " scenarios passed\n" << std::flush;
    return 0;
  }

  if (action == "matrix") {
    const auto rows = corpus::escape_lab_matrix(components);
    std::size_t passed = 0;
    for (const auto& r : rows) passed += r.pass ? 1 : 0;
    if (as_json) {
      out << corpus::matrix_json(rows) << "\n";
    } else {
      out << padded("scenario", 32) << " " << padded("result", 8) << " category\n";
      for (const auto& r : rows)
        out << padded(r.id, 32) << " " << padded(r.pass ? "PASS" : "FAIL", 8) << " " << r.category << "\n";
      out << "\n" << passed << "/" << rows.size() << " scenarios passed\n";
    }
    out << std::flush;
    // With no rows this is 0 == 0, which counts as success.
    return passed == rows.size() ? 0 : 1;
  }

  err << kUsage << "\n";
  return 1;
}

int cmd_corpus(Args args) { return cmd_corpus(args, corpus::default_components(), std::cout, std::cerr); }

}  // namespace zentu::entry
