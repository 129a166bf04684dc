/*
 * Checks the gauge's arithmetic on its own, then the output model that holds the log, status,
 * target fields and a gauge. A listener that writes its calls into one string makes both the
 * number and the order of notifications comparable.
 */
#include "OutputModel.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(Gauge, PositionIsClampedAndAZeroMaximumIgnored) {
  struct Step {
    char op;  // 'm' maximum, 'p' position
    int value;
    int max, pos;
  };
  // The steps act on one gauge, so each row builds on the one before. Lowering the maximum to 3
  // pulls position 5 down to 3; raising it to 8 leaves the position at 3.
  const Step steps[] = {
      {'p', 5, 100, 5}, {'m', 3, 3, 3},   {'m', 0, 3, 3},  {'p', -4, 3, 0},
      {'p', 9, 3, 3},   {'m', 8, 8, 3},   {'m', -1, 8, 3}, {'p', 8, 8, 8},
  };
  Gauge g;
  for (const Step& s : steps) {
    if (s.op == 'm') g.SetMaxValue(s.value);
    else g.SetProgress(s.value);
    EXPECT_EQ(g.MaxValue(), s.max) << s.op << s.value;
    EXPECT_EQ(g.Progress(), s.pos) << s.op << s.value;
  }
}

TEST(Gauge, PercentTextIsTheWholePart) {
  Gauge g;
  g.SetMaxValue(8);
  g.SetProgress(3);
  EXPECT_EQ(g.PercentText(), "37%");
  g.SetProgress(8);
  EXPECT_EQ(g.PercentText(), "100%");
  g.SetMaxValue(2000000000);
  // Times 100 this exceeds 32 bits, so the percentage needs wider arithmetic; rounding up would
  // show 100% too early.
  g.SetProgress(1999999999);
  EXPECT_EQ(g.PercentText(), "99%");
}

class Recorder : public OutputListener {
 public:
  void MessageAdded(const std::string& line) override { events += "M:" + line + ";"; }
  void MessagesCleared() override { events += "C;"; }
  void StatusChanged() override { events += "S;"; }
  void GaugeChanged() override { events += "G;"; }
  void TargetFieldChanged(TargetField f) override { events += "F" + std::to_string(int(f)) + ";"; }
  std::string events;
};

TEST(OutputModel, StartsEmptyWithFieldsUnknown) {
  OutputModel out;
  EXPECT_TRUE(out.Messages().empty());
  EXPECT_EQ(out.SelectedMessage(), -1);
  EXPECT_EQ(out.Status(), "");
  EXPECT_TRUE(out.StatusDefaultColor());
  for (int f = 0; f < kTargetFieldCount; ++f) EXPECT_EQ(out.Field(TargetField(f)), "xxxx");
  EXPECT_EQ(out.Progress().MaxValue(), 100);
  EXPECT_FALSE(out.Progress().ShowText());
}

TEST(OutputModel, LogKeepsEveryLineAndSelectsTheLast) {
  OutputModel out;
  for (int i = 0; i < 1000; ++i) out.AddMessage("line " + std::to_string(i));
  EXPECT_EQ(out.Messages().size(), 1000u);
  EXPECT_EQ(out.SelectedMessage(), 999);
  EXPECT_EQ(out.Messages()[999], "line 999");
  out.ClearMessages();
  EXPECT_TRUE(out.Messages().empty());
}

TEST(OutputModel, ListenersHearEachChangeOnce) {
  OutputModel out;
  Recorder r;
  out.AddListener(&r);
  // Adding the same listener again must not double its events, and the single RemoveListener below
  // must silence it.
  out.AddListener(&r);
  out.AddMessage("a");
  out.SetStatus("s");
  out.SetGaugeMax(0);  // ignored: no event
  out.SetGaugeMax(10);
  out.SetGaugePosition(4);
  out.SetField(TargetField::EepromSize, "1k Bytes");
  out.ClearMessages();
  out.RemoveListener(&r);
  out.AddMessage("unheard");
  // The two G events come from the maximum of 10 and the position of 4; F4 is the number of
  // EepromSize in its enum.
  EXPECT_EQ(r.events, "M:a;S;G;G;F4;C;");
  EXPECT_EQ(out.Field(TargetField::EepromSize), "1k Bytes");
}

}  // namespace
}  // namespace tarvex
