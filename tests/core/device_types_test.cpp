/*
 * Pins the number of values per data type and the constants offered to scripts, whose names and
 * codes must stay stable for existing scripts.
 */
#include "core/channels/device_types.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

// Codes outside the known types, such as 0, -1, 27 and 1000, must give 0 and not fail.
TEST(DeviceTypes, ValCountTable) {
  struct {
    int32_t type;
    int32_t count;
  } const cases[] = {
      {0, 0},           {-1, 0},          {27, 0},        {1000, 0},       {dtBit, 1},    {dtByte, 1},
      {dtShort, 1},     {dtInt, 1},       {dtLong, 1},    {dtFloat, 1},    {dtString, 1}, {dtWord, 1},
      {dtDouble, 1},    {dtTemperature, 1}, {dtKD, 1},    {dtOD, 6},       {dtDD, 1},     {dtFase, 1},
      {dtGD, 3},        {dtPump, 1},      {dtCooler, 1},  {dtKey, 1},      {dtLift, 2},   {dtTYB, 1},
      {dtLocalOhr, 1},  {dtQual, 1},      {dtVORNEK, 1},  {dtHEQL, 5},     {dtQUP, 1},    {dtYAV, 1},
  };
  for (auto& c : cases) EXPECT_EQ(ValCount(c.type), c.count) << c.type;
}

TEST(DeviceTypes, ScriptConstantNamesAndCodes) {
  auto all = ScriptConstants();
  // Seven states (0 to 6), 26 data types plus one second name, and eight log levels (0 to 7).
  EXPECT_EQ(all.size(), 7u + 27u + 8u);
  std::map<std::string, int32_t> byName;
  // emplace reports false for a name already present, so duplicates are caught here.
  for (auto& c : all) EXPECT_TRUE(byName.emplace(c.Name, c.Value).second) << "twice: " << c.Name;
  EXPECT_EQ(byName.at("stOk"), 0);
  EXPECT_EQ(byName.at("stNotConnected"), 6);
  EXPECT_EQ(byName.count("stWaiting"), 0u);
  EXPECT_EQ(byName.at("dtBit"), 1);
  EXPECT_EQ(byName.at("dtCooler"), byName.at("dtFan"));
  EXPECT_EQ(byName.at("dtFan"), 17);
  EXPECT_EQ(byName.at("dtKey"), 18);
  EXPECT_EQ(byName.at("dtQual"), 22);
  EXPECT_EQ(byName.at("dtYAV"), 26);
  EXPECT_EQ(byName.at("LOG_EMERG"), 0);
  EXPECT_EQ(byName.at("LOG_ERR"), 3);
  EXPECT_EQ(byName.at("LOG_DEBUG"), 7);
  // The data type names run 1 .. 26 in order, with 17 given twice.
  int32_t expect = 1;
  for (auto& c : all) {
    if (std::string(c.Name).rfind("dt", 0) != 0) continue;
    // dtFan shares 17 with dtCooler; counting both would shift the expected codes after it.
    if (std::string(c.Name) == "dtFan") continue;
    EXPECT_EQ(c.Value, expect++) << c.Name;
  }
  EXPECT_EQ(expect, 27);
}
