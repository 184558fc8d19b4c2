/*
 * Checks how the shell serves its built-in page: the content type chosen for a path, the lookup of
 * embedded bytes, and the decision whether a URI belongs to the page at all. The parts form a
 * chain, since a URI reduced to a path without query or fragment has the form that AssetSet::Find
 * takes. Most cases use small tables or arrays, while one test walks the files really embedded in
 * the build.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include "shell/page_uri.h"

namespace tarnwell::shell {
namespace {

TEST(ContentTypeTest, ModulesStylesAndFontsGetTheirTypes) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The type follows the extension of the last path segment and is case-sensitive.
  // "/assets.d/data" has a dot only in its directory and "INDEX.JS" is upper case, so both fall
  // back to opaque bytes.
  for (const Case& c : {
           Case{"/index.html", "text/html; charset=utf-8"},
           Case{"/assets/index-3f2a.js", "text/javascript; charset=utf-8"},
           Case{"/assets/index-3f2a.css", "text/css; charset=utf-8"},
           Case{"/assets/inter-latin-400-normal-ab12.woff2", "font/woff2"},
           Case{"/assets/inter.woff", "font/woff"},
           Case{"/favicon.svg", "image/svg+xml"},
           Case{"/assets/data", "application/octet-stream"},
           Case{"/assets.d/data", "application/octet-stream"},
           Case{"/assets/INDEX.JS", "application/octet-stream"},
       }) {
    EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
  }
}

TEST(AssetSetTest, RootIsIndexAndUnknownPathsAreMissing) {
  // These arrays have no terminating zero, so finding exactly "<p>" shows that the length comes
  // from the array.
  static constexpr unsigned char kIndex[] = {'<', 'p', '>'};
  static constexpr unsigned char kScript[] = {'1', ';'};
  const EmbeddedFile files[] = {{"/index.html", kIndex}, {"/assets/a.js", kScript}};
  AssetSet assets(files);
  ASSERT_NE(assets.Find("/"), nullptr);
  EXPECT_EQ(assets.Find("/")->bytes, "<p>");
  EXPECT_EQ(assets.Find("")->bytes, "<p>");
  EXPECT_EQ(assets.Find("/assets/a.js")->content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(assets.Find("/assets/b.js"), nullptr);
  // Paths are matched as written; the dot segments are not resolved to "/index.html".
  EXPECT_EQ(assets.Find("/assets/../index.html"), nullptr);
  EXPECT_TRUE(AssetSet().Empty());
}

// Whatever the page's build holds must be served with a real type: a module served as opaque
// bytes silently does not run.
TEST(AssetSetTest, EveryEmbeddedFileHasAKnownType) {
  // With no embedded files the loop does not run and the test passes.
  for (const EmbeddedFile& file : EmbeddedFiles()) {
    EXPECT_NE(ContentTypeFor(file.path), "application/octet-stream") << file.path;
    EXPECT_TRUE(file.path.starts_with("/")) << file.path;
  }
}

TEST(PageUriTest, OnlyTheEmbeddedOriginIsThePage) {
  struct Case {
    const char* uri;
    bool embedded;
    const char* path;  // nullptr when not embedded
  };
  // The host must be exactly "main", so a longer host or a user part before "@" is refused even
  // though the text begins the same way. The scheme is compared with its case. A missing path
  // becomes "/", and query and fragment are cut off.
  for (const Case& c : {
           Case{"app://main/", true, "/"},
           Case{"app://main", true, "/"},
           Case{"app://main/?token=1#top", true, "/"},
           Case{"app://main/assets/index-1.js", true, "/assets/index-1.js"},
           Case{"app://main/assets/x.css?v=2", true, "/assets/x.css"},
           Case{"app://main.example/", false, nullptr},
           Case{"app://main@example.com/", false, nullptr},
           Case{"app://other/", false, nullptr},
           Case{"APP://main/", false, nullptr},
           Case{"https://main/", false, nullptr},
           Case{"file:///etc/passwd", false, nullptr},
           Case{"about:blank", false, nullptr},
           Case{"", false, nullptr},
       }) {
    EXPECT_EQ(IsEmbeddedPageUri(c.uri), c.embedded) << c.uri;
    auto path = EmbeddedPagePath(c.uri);
    if (c.path == nullptr) {
      EXPECT_FALSE(path.has_value()) << c.uri;
    } else {
      // The fallback text turns a missing path into a readable mismatch.
      EXPECT_EQ(path.value_or("<none>"), c.path) << c.uri;
    }
  }
}

}  // namespace
}  // namespace tarnwell::shell
