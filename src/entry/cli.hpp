#pragma once
// The tools' shared options, under the names the entry's commands use.

#include "cli/options.hpp"

namespace zentu::entry {

using cli::Args;
using cli::client_state_dir;
using cli::current_dir_text;
using cli::executable_path_text;
using cli::flag_value;
using cli::has_switch;

}  // namespace zentu::entry
