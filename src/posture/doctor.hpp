#pragma once
// One posture scan of a workspace, and its text rendering.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "posture/report.hpp"

namespace zentu::posture {

// Discovers and assesses the MCP servers, scans the skill and instruction
// files and, with a state directory, reports drift against the pins. The
// texts of the report are masked (posture/redact.hpp); the digests and
// drift come from the raw values. Never fails.
PostureReport run_doctor(const std::filesystem::path& workspace, const std::optional<std::filesystem::path>& state_dir);

// The scan the control plane runs: the process's current directory ("."
// when it cannot be read) with the state directory, trimmed, or without one
// when the text is blank.
PostureReport scan_current_directory(std::string_view state_dir);

// The doctor's text report; every line ends with a newline.
std::string render_text(const PostureReport& report);

}  // namespace zentu::posture
