#pragma once
// Sends one page command through the host's gate and dispatcher, as a page of the window "main"
// would, and waits for its answer.

#include <optional>
#include <string>

#include "app/commands.hpp"
#include "support/fake_backend.hpp"

namespace app_test {

struct Answer {
  bool ok = false;
  std::string json;  // resolved JSON text, or the rejection as JSON text
};

inline Answer invoke(test_support::FakeApp& fake, const std::string& command, util::Json args = util::Json::object(),
                     bool own_origin = true) {
  Answer answer;
  fake.backend->on_main([&] {
    host::Invocation invocation(*fake.app, command, std::move(args), "main", [&](bool ok, std::string json) {
      answer.ok = ok;
      answer.json = std::move(json);
    });
    fake.app->handle_page_command(invocation, own_origin);
  });
  return answer;
}

inline host::Builder app_builder(const app::SharedRef& shared) {
  host::Builder builder;
  builder.manage<app::Shared>(shared).invoke_handler(app::dispatch_command);
  return builder;
}

}  // namespace app_test
