#pragma once
// The page the GTK tests load: a header strip that is a drag region with a child, nothing else.

#include <string>

namespace gtk_test {

inline const std::string kTestPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Corvella quillet</title></head>
<body>
<div id="strip" data-drag-region style="height:40px;background:#123"><span id="child">strip text</span></div>
<main id="content">test page</main>
</body></html>
)HTML";

}  // namespace gtk_test
