#pragma once
// An in-memory credential store for tests: items in a map, a record of every call, and failures
// scripted per operation and item. Safe to use from several threads.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "providers/secret_backend.hpp"

namespace mv::providers::secrets {

// A backend in memory, for tests: it can be told to fail. Thread-safe: mu_
// guards its fields.
class FakeBackend final : public Backend {
 public:
  enum class Op { open, read, write, remove };

  // A scripted failure: the next `times` calls of `op` on `item` (every item when empty) fail
  // with `reason` (of kind `code`); times < 0 means every such call from now on.
  struct Fault {
    Op op;
    std::string item;
    std::string reason;
    int times = -1;
    ErrorCode code = ErrorCode::other;
  };

  // See Backend; a scripted Fault fails the call with its reason and code.
  Status open(std::string_view item) override;
  Result<std::optional<std::string>> read(std::string_view item) override;
  Status write(std::string_view item, std::string_view secret) override;
  Status remove(std::string_view item) override;

  // Scripted failures, matched in the order they were added.
  void fail(Fault fault);
  void clear_faults();

  // Direct access to the items, bypassing the record and the faults.
  void put(const std::string& item, const std::string& secret);
  std::optional<std::string> item(const std::string& name) const;
  std::map<std::string, std::string> items() const;

  // Every call so far as "open NAME", "read NAME", "write NAME" or "remove NAME", in order; a
  // failed call is recorded too.
  std::vector<std::string> calls() const;
  void clear_calls();

 private:
  // Records the call and answers the first matching fault, if any.
  std::optional<Error> enter(Op op, std::string_view item);

  // Guards every field below.
  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;
  std::vector<Fault> faults_;
  std::vector<std::string> calls_;
};

}  // namespace mv::providers::secrets
