#pragma once
// Servers for the client's tests: the stand-in of tests/fakes and the pinned npm servers.

#include <filesystem>
#include <string>
#include <vector>

#include "mcp/client.hpp"
#include "mcp/config.hpp"
#include "support/temp_home.hpp"

namespace mv::testing {

inline mcp::McpServer standin_server(std::vector<std::string> extra = {}) {
  mcp::McpServer s;
  s.name = "standin";
  s.command = "python3";
  s.args = {(source_dir() / "tests" / "fakes" / "mcp_standin.py").string()};
  for (auto& e : extra) s.args.push_back(std::move(e));
  return s;
}

inline mcp::McpServer program_server(const std::string& name, const std::filesystem::path& program,
                                     std::vector<std::string> args = {}) {
  mcp::McpServer s;
  s.name = name;
  s.command = program.string();
  s.args = std::move(args);
  return s;
}

// Starts the server or fails the test with the start error and its log.
inline mcp::McpClient started(const mcp::McpServer& s, mcp::Millis timeout = mcp::Millis(20000)) {
  auto r = mcp::McpClient::start(s, timeout);
  if (auto* e = std::get_if<mcp::McpStartError>(&r)) {
    std::string log;
    for (auto& l : e->log) log += "\n  " + l;
    ADD_FAILURE() << "start failed: " << e->message << log;
    throw std::runtime_error(e->message);
  }
  return std::get<mcp::McpClient>(std::move(r));
}

inline bool log_has(const std::vector<std::string>& log, const std::string& part) {
  for (const auto& l : log)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace mv::testing
