#pragma once
// MCP servers in the agent clients' configuration files: where the files
// are, how an entry becomes a record, and the rules that judge a record.
// Files are only read.

#include <filesystem>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "posture/report.hpp"

namespace zentu::posture::discovery {

// The Cline extension's folder under the editor's global storage.
inline constexpr std::string_view kClineExtensionDir = "saoudrizwan.claude-dev";

// Every server of the workspace's and the home directory's client
// configurations, in discovery order; the first of a client and name wins.
// Files that are missing, unreadable, not UTF-8 or not JSON are passed over.
// Servers are read from the "mcpServers" object of each file; in the VS Code
// file first from its "servers" object, where VS Code writes them.
std::vector<McpServerRecord> discover_mcp_servers(const std::filesystem::path& workspace);

// Appends the servers of `doc`'s `servers_member` object (in name order) to
// `records`, skipping a client and name already there.
void server_record(const json::Value& doc, std::string_view client, const std::filesystem::path& source,
                   std::vector<McpServerRecord>& records, std::string_view servers_member = "mcpServers");

// The findings of one server, in rule order; none for a protected server.
// Details quote the masked URL, command and arguments.
std::vector<Finding> assess_server(const McpServerRecord& record);

}  // namespace zentu::posture::discovery
