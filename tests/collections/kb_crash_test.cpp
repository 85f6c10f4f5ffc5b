// Outline imports into a carda-set knowledge base killed (SIGKILL) at each
// of their steps (writing the new revision's outline file, the compiled
// temporary set, its rename into the next revision), and with the power
// lost after each of their writes. Afterwards the knowledge base opens and
// reads its old contents whole, with or without the import (never half of
// it; after an import that succeeded, with it), and the next import
// succeeds.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "engine/api/tests/coll_open.h"
#include "engine/api/zelsearch_int.h"
#include "engine/query/kb.h"
#include "tests/support/faultfs.h"
#include "tests/support/steps.h"
#include "tests/support/support.h"

using namespace colltest;

namespace {

const char kTopics[] =
    "$control: 1\n\nfelines Or\n* \"cat\"\n* \"lion\"\npets Or\n* felines\n* \"dog\"\n";
const char kBirds[] = "$control: 1\n\nbirds Or\n* \"owl\"\n* \"crow\"\nfelines Or\n* \"tiger\"\n";

std::string Write(const apitest::Scratch& s, const char* name, const char* text) {
  std::ofstream(s.P(name)) << text;
  return s.P(name);
}

int Import(const std::string& folder, const std::string& outline, int mode) {
  Engine e;
  KbObject* kb = nullptr;
  if (IZelKBOpen(e.gsv(), &kb, nullptr, folder.c_str(), mode, nullptr) != 0) return 1;
  int rc = IZelKBImportOtl(e.gsv(), kb, mode, outline.c_str());
  IZelKBClose(e.gsv(), kb);
  return rc == 0 ? 0 : 2;
}

std::string Read(_GsvRec* gsv, KbObject* kb, const char* key) {
  std::string t;
  return IZelKBRead(gsv, kb, key, nullptr, &t) == 0 ? t : "";
}

TEST(KbCrash, ImportKilledAtAnyStepLeavesTheSetWhole) {
  const StepSite kSites[] = {StepSite::CRD_OTL_WRITTEN, StepSite::CRD_OTL_SYNCED,
                             StepSite::CRD_OTL_RENAMED, StepSite::ZEL_OTL_COMPILED,
                             StepSite::ZEL_OTL_RENAMED};
  std::set<StepSite> walked;
  for (StepSite site : kSites) {
    SCOPED_TRACE(STEP_name(site));
    if (STEP_under(site, "zel.otl")) walked.insert(site);
    apitest::Scratch s;
    std::string folder = s.P("kb");
    ASSERT_EQ(Import(folder, Write(s, "t.otl", kTopics), KB_MODE_CREATE), 0);
    std::string birds = Write(s, "b.otl", kBirds);
    int rc = zeltest::RunChild([&] {
      zeltest::DieAtStep(site);
      return Import(folder, birds, KB_MODE_OPEN);
    });
    EXPECT_EQ(rc, 1000 + SIGKILL);
    Engine e;
    KbObject* kb = nullptr;
    ASSERT_EQ(IZelKBOpen(e.gsv(), &kb, nullptr, folder.c_str(), KB_MODE_OPEN, nullptr), 0);
    std::string felines = Read(e.gsv(), kb, "felines");
    bool imported = felines.find("tiger") != std::string::npos;
    EXPECT_TRUE(imported || felines.find("lion") != std::string::npos) << felines;
    EXPECT_EQ(Read(e.gsv(), kb, "birds").empty(), !imported);
    EXPECT_NE(Read(e.gsv(), kb, "pets").find("dog"), std::string::npos);
    IZelKBClose(e.gsv(), kb);
    ASSERT_EQ(Import(folder, birds, KB_MODE_OPEN), 0) << "the next import goes through";
    ASSERT_EQ(IZelKBOpen(e.gsv(), &kb, nullptr, folder.c_str(), KB_MODE_OPEN, nullptr), 0);
    EXPECT_NE(Read(e.gsv(), kb, "birds").find("owl"), std::string::npos);
    IZelKBClose(e.gsv(), kb);
  }
  zeltest::ExpectWalksAll("zel.otl", walked);
}

// "" when the knowledge base reads whole (imported or not; imported when
// `must`), else what is wrong.
std::string CheckKb(const std::string& folder, bool must) {
  Engine e;
  KbObject* kb = nullptr;
  if (IZelKBOpen(e.gsv(), &kb, nullptr, folder.c_str(), KB_MODE_OPEN, nullptr) != 0)
    return "does not open";
  std::string felines = Read(e.gsv(), kb, "felines"), birds = Read(e.gsv(), kb, "birds");
  std::string pets = Read(e.gsv(), kb, "pets");
  IZelKBClose(e.gsv(), kb);
  bool imported = felines.find("tiger") != std::string::npos;
  if (!imported && felines.find("lion") == std::string::npos) return "felines: " + felines;
  if (birds.empty() == imported) return "birds: " + birds + ", felines: " + felines;
  if (pets.find("dog") == std::string::npos) return "pets: " + pets;
  if (must && !imported) return "an import that succeeded is lost";
  return "";
}

TEST(KbCrash, ImportWithThePowerLostAfterAnyWriteLeavesTheOldOrTheNewSet) {
  apitest::Scratch s;
  std::string folder = s.P("kb"), topics = Write(s, "t.otl", kTopics);
  std::string birds = Write(s, "b.otl", kBirds);
  auto fresh = [&] {
    std::filesystem::remove_all(folder);
    return Import(folder, topics, KB_MODE_CREATE);
  };
  zeltest::PowerLossTable({[&](const zeltest::LossRound&) {
                             EXPECT_EQ(fresh(), 0);
                             return folder;
                           },
                           [&](const zeltest::LossRound&) {
                             return Import(folder, birds, KB_MODE_OPEN);
                           },
                           [&](const zeltest::LossRound& r) { return CheckKb(folder, r.done); }});
}

}  // namespace
