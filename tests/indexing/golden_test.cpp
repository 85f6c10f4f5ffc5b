// The stored bytes of a finished word index do not change with how it was
// built: partitions of generated documents (words of every frequency, a
// word whose record passes 64 KiB, HTML zones, aux values, both posting
// encodings, one batch or many, batches kept in memory or spilled to
// temporary indexes, records cut by the size limit) are compared, file by
// file, with the sizes and digests of partitions built by an earlier
// inverter. The did stamp (the build time) is set to a fixed value first.
//
// A spilled build ("ps", "ws") writes the very index file of the build that
// kept its batches in memory ("pb", "wb"). The cases share one process,
// whose block cache decides where a database's blocks go in its file, so
// an index file also depends on what the cases before it wrote ("pa"
// follows "ps").
//
// A change here means the stored format changed: every existing partition
// would read differently. Update the table only for an intended format
// change.
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/indexing/indexing.h"

namespace {

using idx::Doc;

// Deterministic documents: a vocabulary of mixed frequencies, sentences
// and paragraphs, every fifth document HTML with zones, and one very
// frequent word ("the").
std::vector<Doc> Corpus() {
  uint32_t r = 12345;
  auto next = [&r] { return r = r * 1103515245u + 12345u, r >> 8; };
  std::vector<std::string> vocab;
  for (int i = 0; i < 2500; i++) {
    std::string w;
    uint32_t v = uint32_t(i) * 2654435761u;
    int len = 2 + int(v % 9);
    for (int j = 0; j < len; j++, v = v * 31 + 7) w += char((j == 0 && i % 7 == 0 ? 'A' : 'a') + v % 26);
    vocab.push_back(w);
  }
  std::vector<Doc> docs;
  for (int d = 0; d < 160; d++) {
    bool html = d % 5 == 4;
    std::string body;
    int words = 200 + int(next() % 1400);
    for (int i = 0; i < words; i++) {
      uint32_t x = next() % 10000;
      const std::string& w = x < 2500 ? std::string("the") : vocab[size_t((x * x / 10000) % 2500)];
      body += w;
      uint32_t p = next() % 100;
      body += p < 8 ? ". " : p < 9 ? ".\n\n" : " ";
      if (html && p == 50) body += i % 2 ? "<b>bold words</b> " : "<h2>A heading</h2> ";
    }
    if (html)
      body = "<html><head><title>Page " + std::to_string(d) + "</title></head><body><p>" + body +
             "</p></body></html>";
    docs.push_back({"d" + std::to_string(d) + (html ? ".html" : ".txt"), body});
  }
  return docs;
}

class Golden : public idx::IndexingTest {
 protected:
  // "ext size digest" of every file of the word index, in name order.
  std::string Digest(const std::string& part) {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      std::string n = e.path().filename().string();
      if (n.rfind(part + ".", 0) == 0 && e.path().extension() != ".ddd") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) {
      std::string bytes = dir.Read(n);
      uint64_t h = 1469598103934665603ull;
      for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
      char line[96];
      std::snprintf(line, sizeof line, "%s %zu %016llx\n", n.substr(part.size()).c_str(),
                    bytes.size(), static_cast<unsigned long long>(h));
      out += line;
    }
    return out;
  }
};

TEST_F(Golden, StoredBytesOfFinishedIndexes) {
  std::vector<Doc> docs = Corpus();
  std::string psw = dir.P("style.did");
  std::string text = dir.Read("style.did");
  for (size_t at; (at = text.find("FWDATA")) != std::string::npos;) text.replace(at, 6, "FWCOUNT");
  dir.Write("wct.did", text);
  std::string wct = dir.P("wct.did");
  struct Case {
    const char* name;
    bool wct;
    long capacity, maxPost, spill;
    int qual, loc;
    const char* digest;
  };
  const Case kCases[] = {
      {"p1", false, 0, 0, 0, 0, 0, R"(.did 124928 4c89e33fb7b48296
.fwd 715037 5842b0183eccb781
.fwl 0 14650fb0739d0383
.fwq 0 14650fb0739d0383
.fzd 1326 fe10c9db8518363f
)"},
      {"pb", false, 9000, 0, 0, 0, 0, R"(.did 124928 4c89e33fb7b48296
.fwd 715037 5842b0183eccb781
.fwl 0 14650fb0739d0383
.fwq 0 14650fb0739d0383
.fzd 1326 fe10c9db8518363f
)"},
      {"ps", false, 9000, 0, FWI_SPILL_ALL, 0, 0, R"(.did 124928 4c89e33fb7b48296
.fwd 715037 5842b0183eccb781
.fwl 0 14650fb0739d0383
.fwq 0 14650fb0739d0383
.fzd 1326 fe10c9db8518363f
)"},
      {"pl", false, 9000, 3000, 0, 0, 0, R"(.did 124928 4fabf627f9c2436c
.fwd 606332 c877f395d8fbb6cb
.fwl 0 14650fb0739d0383
.fwq 0 14650fb0739d0383
.fzd 1326 fe10c9db8518363f
)"},
      {"pa", false, 9000, 0, 0, 1, 2, R"(.did 125952 0e97eaf31bb1bfe4
.fwd 715037 5842b0183eccb781
.fwl 290602 ef3a939935a188af
.fwq 145317 5423fe2ab2e3bc29
.fzd 1326 fe10c9db8518363f
)"},
      {"w1", true, 0, 0, 0, 0, 0, R"(.did 124928 47a977bfc64451f3
.fwd 419406 8f3c7762129c6b42
.fwl 0 14650fb0739d0383
.fwq 0 14650fb0739d0383
.fzd 1083 b1a71f4c6eab12f3
)"},
      {"wb", true, 9000, 0, 0, 0, 0, R"(.did 124928 47a977bfc64451f3
.fwd 419406 8f3c7762129c6b42
.fwl 0 14650fb0739d0383
.fwq 0 14650fb0739d0383
.fzd 1083 b1a71f4c6eab12f3
)"},
      {"ws", true, 9000, 0, FWI_SPILL_ALL, 0, 0, R"(.did 124928 47a977bfc64451f3
.fwd 419406 8f3c7762129c6b42
.fwl 0 14650fb0739d0383
.fwq 0 14650fb0739d0383
.fzd 1083 b1a71f4c6eab12f3
)"},
      {"wa", true, 9000, 0, 0, 2, 3, R"(.did 125952 7c2b3f379265a023
.fwd 419406 8f3c7762129c6b42
.fwl 435887 3d26114a593c3a47
.fwq 290602 a0da74aae44627db
.fzd 1083 b1a71f4c6eab12f3
)"},
      {"wl", true, 9000, 1500, 0, 0, 0, R"(.did 124928 736efdf2afe87ff7
.fwd 383011 362bb8fa18de6b75
.fwl 0 14650fb0739d0383
.fwq 0 14650fb0739d0383
.fzd 1083 b1a71f4c6eab12f3
)"},
      // Spilled with aux values: the same arrays as "pa" and "wa". Their
      // ".did" is left out (*): a spilled build's header file differs with
      // the temporary names the cases before it took.
      {"pas", false, 9000, 0, FWI_SPILL_ALL, 1, 2, R"(.did *
.fwd 715037 5842b0183eccb781
.fwl 290602 ef3a939935a188af
.fwq 145317 5423fe2ab2e3bc29
.fzd 1326 fe10c9db8518363f
)"},
      {"was", true, 9000, 0, FWI_SPILL_ALL, 2, 3, R"(.did *
.fwd 419406 8f3c7762129c6b42
.fwl 435887 3d26114a593c3a47
.fwq 290602 a0da74aae44627db
.fzd 1083 b1a71f4c6eab12f3
)"},
      // Spilled, with records cut by the size limit: a word over the limit
      // in one temporary run, or over it once the runs are joined, is a
      // stop word, as when the runs were merged as word indexes.
      {"psl", false, 9000, 3000, FWI_SPILL_ALL, 0, 0, R"(.did *
.fwd 606332 c877f395d8fbb6cb
.fwl 0 14650fb0739d0383
.fwq 0 14650fb0739d0383
.fzd 1326 fe10c9db8518363f
)"},
      {"wsl", true, 9000, 1500, FWI_SPILL_ALL, 0, 0, R"(.did *
.fwd 383011 362bb8fa18de6b75
.fwl 0 14650fb0739d0383
.fwq 0 14650fb0739d0383
.fzd 1083 b1a71f4c6eab12f3
)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(BuildInto(c.name, docs, c.wct ? wct : psw, c.capacity, c.maxPost, c.spill, c.qual,
                        c.loc),
              0)
        << k.log.Text();
    if (c.capacity) {
      EXPECT_GT(batches, 5);
    }
    std::string got = Digest(c.name);
    if (std::string(c.digest).rfind(".did *\n", 0) == 0) got = ".did *" + got.substr(got.find('\n'));
    EXPECT_EQ(got, c.digest) << "{\"" << c.name << "\", ... R\"(" << got << ")\"}";
  }
}

}  // namespace
