// A public-interface fixture shared by the search tests: a new session and
// a collection of one partition that mkpart builds from (key, text)
// documents, each written with a trailing line end.
#ifndef ZEL_TESTS_API_ONE_PARTITION_H
#define ZEL_TESTS_API_ONE_PARTITION_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/api/zel.h"
#include "engine/api/zelcoll.h"
#include "engine_e2e.h"

namespace e2e {

inline const std::string kCollectionStyle = std::string(ZEL_TEST_FIXTURES) + "/collections/style";

// Fills *s and *c; a failure is fatal to the calling test.
inline void OpenOnePartition(Scratch& dir, ZelSessionRec** s, ZelCollectionRec** c,
                             const std::vector<std::pair<std::string, std::string>>& docs) {
  _ZelSessionNewArg a{};
  a.h = {sizeof a, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  a.home = kInstall.c_str();
  ASSERT_EQ(ZelSessionNew(s, &a), 0);
  std::string path = dir.P("c1");
  _ZelCollectionOpenArg o{};
  o.h = {uint16_t(sizeof o), ZEL_REC_MAGIC, ZEL_REC_VERSION};
  o.path = path.c_str();
  o.style_dir = kCollectionStyle.c_str();
  o.create = ZEL_YES;
  o.reserved = ZEL_NO;
  o.join = ZEL_YES;
  ASSERT_GE(ZelCollectionOpen(*s, c, &o), 0);
  std::filesystem::create_directory(dir.P("docs"));
  for (const auto& [key, text] : docs) dir.Write("docs/" + key, text + "\n");
  std::string part = path + "/parts/00000001";
  std::string cmd = std::string(ZEL_MKPART) + " -q " + path + "/style/style " + part + " " +
                    dir.P("docs") + " > " + dir.P("mkpart.txt") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << dir.Read("mkpart.txt");
  const char* names[] = {part.c_str(), nullptr};
  ASSERT_EQ(ZelPddBuildAdd(*c, names), 0);
}

// The document id of a key, 0 when the key is not found.
inline uint32_t IdOf(ZelSessionRec* s, const char* key) {
  _ZelDocMapArg m{};
  m.h = {sizeof m, ZEL_REC_MAGIC, ZEL_REC_VERSION};
  m.key = key;
  _ZelDocMapOut* o = nullptr;
  EXPECT_EQ(ZelDocMap(s, &m, &o), 0) << key;
  uint32_t id = o ? o->id : 0;
  if (o) ZelDocMapFree(o);
  return id;
}

}  // namespace e2e

#endif
