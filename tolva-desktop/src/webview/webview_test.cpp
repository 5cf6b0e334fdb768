// The web view's helpers: machine identifier, page assets, openable links.
#include <gtest/gtest.h>

#include "base/src/files.hpp"
#include "base/testing/temp_home.hpp"
#include "tolva-desktop/src/webview/assets.hpp"
#include "tolva-desktop/src/webview/machine_id.hpp"
#include "tolva-desktop/src/webview/url.hpp"

namespace tolva_desktop::webview {
namespace {

TEST(MachineIdTest, ReadsTheFileElseAFreshVirtualId) {
  base::testing::TempHome home;
  auto file = home.path() / "machine-id";
  base::write_file_atomic(file, "0123456789abcdef\n");
  EXPECT_EQ(machine_id_from(file), "0123456789abcdef");

  // Both contents leave find_first_not_of with nothing to find, so an empty file and a blank one
  // take the same fallback.
  for (const char* content : {"", " \n\t"}) {
    base::write_file_atomic(file, content);
    EXPECT_TRUE(machine_id_from(file).starts_with("virtual-"));
  }
  std::string a = machine_id_from(home.path() / "missing");
  std::string b = machine_id_from(home.path() / "missing");
  EXPECT_TRUE(a.starts_with("virtual-"));
  // A UUID in text form has 36 characters: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(a.size(), std::string("virtual-").size() + 36);
  // The fallback is not remembered, so two calls on the same missing file must differ.
  EXPECT_NE(a, b);
  // This reads the real machine's file, so only a property that holds with or without it can be
  // checked.
  EXPECT_FALSE(get_machine_id_internal().empty());
}

TEST(AssetsTest, UnknownPathsServeTheIndex) {
  const AssetView* index = find_asset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->mime, "text/html");
  ASSERT_GE(index->gzip.size(), 2u);
  EXPECT_EQ(index->gzip[0], 0x1f);  // gzip magic
  EXPECT_EQ(index->gzip[1], 0x8b);
  // Pointers are compared, so page routes, queries, fragments and parent paths must all yield the
  // very same index entry.
  for (const char* path : {"/index.html", "index.html", "/fleet", "/projects?x=1", "/../etc/passwd",
                           "//index.html#top"}) {
    EXPECT_EQ(find_asset(path), index) << path;
  }
  for (const auto& a : embedded_assets()) {
    const AssetView* found = find_asset(std::string("/") + a.path);
    ASSERT_NE(found, nullptr) << a.path;
    EXPECT_EQ(found->mime, a.mime);
    EXPECT_EQ(found->gzip.size(), a.size);
  }
}

TEST(UrlTest, OnlyHttpAndHttpsOpen) {
  for (const char* ok : {"http://example.com", "https://example.com/a?b#c", "HTTPS://X.org"}) {
    EXPECT_TRUE(is_openable_url(ok)) << ok;
  }
  for (const char* no :
       {"", "http://", "file:///etc/passwd", "javascript:alert(1)", "mailto:a@b",
        "tolva://localhost/", "example.com", "https://a b", "https://a\nb", " https://a"}) {
    EXPECT_FALSE(is_openable_url(no)) << no;
  }
}

}  // namespace
}  // namespace tolva_desktop::webview
