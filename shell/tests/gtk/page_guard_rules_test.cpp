// Which addresses a window showing its page may go to: the page itself and nothing else, not even
// another address of its own origin.

#include <gtest/gtest.h>

#include "host/gtk/window/page_guard.hpp"

namespace {

TEST(PageGuardRules, OnlyThePageItselfIsOpened) {
  const std::string page = "quillet://localhost/index.html";
  struct Case {
    std::string uri;
    bool stays;
  };
  const Case cases[] = {
      {"quillet://localhost/index.html", true},
      {"quillet://localhost/index.html#code", true},
      {"about:srcdoc", true},
      {"quillet://localhost/index.html?again", false},
      {"quillet://localhost/index.html/", false},
      {"quillet://localhost/index.htmlx", false},
      {"quillet://localhost/nothing-here", false},
      {"quillet://localhost/", false},
      {"quillet://localhost", false},
      {"quillet://localhost.evil/index.html", false},
      {"QUILLET://localhost/index.html", false},
      {"file:///etc/hostname", false},
      {"about:blank", false},
      {"http://foreign.invalid/index.html", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(host::gtk::stays_on_page(c.uri, page), c.stays) << c.uri;
}

}  // namespace
