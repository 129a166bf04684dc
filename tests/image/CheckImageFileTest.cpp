#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ImageFiles.h"
#include "ImageTestSupport.h"

namespace tarvex {
namespace {

using test::Fixture;
using test::ScratchFolder;

class CheckImageFile : public testing::Test {
 protected:
  OutputModel outputs;
  ImageFiles images{outputs};

  std::string& Box(ImageKind kind) { return kind == ImageKind::Flash ? images.FlashFileBox : images.EepromFileBox; }
  std::string& Name(ImageKind kind) { return kind == ImageKind::Flash ? images.FlashFileName : images.EepromFileName; }
};

struct WordingCase {
  ImageKind kind;
  bool selectedWording;
  const char* message;
};

TEST_F(CheckImageFile, AnExistingFileIsAnnouncedInTheWordingAsked) {
  const WordingCase cases[] = {
      {ImageKind::Flash, false, "Open Flash Hex File"},
      {ImageKind::Flash, true, "Flash File Selected"},
      {ImageKind::Eeprom, false, "Open EEPROM Hex File"},
      {ImageKind::Eeprom, true, "EEPROM File Selected"},
  };
  for (const auto& c : cases) {
    outputs.ClearMessages();
    outputs.SetStatusColorAlert();
    Box(c.kind) = Fixture("contiguous_1000_bytes.hex");
    Name(c.kind) = "stale";
    EXPECT_TRUE(images.CheckImageFile(c.selectedWording, c.kind)) << c.message;
    EXPECT_EQ(Name(c.kind), Fixture("contiguous_1000_bytes.hex"));
    EXPECT_EQ(outputs.Messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(outputs.Status(), "Ready, Waiting for target");
    EXPECT_FALSE(outputs.StatusDefaultColor()) << "the colour is left alone when the file is there";
  }
}

TEST_F(CheckImageFile, NoFileEmptyNameOrFolderIsMissingAndTheTypedTextIsKept) {
  ScratchFolder folder;
  const std::string names[] = {"", folder.File("no_such_file.hex"), folder.File(""), "/"};
  for (ImageKind kind : {ImageKind::Flash, ImageKind::Eeprom}) {
    for (const auto& name : names) {
      outputs.ClearMessages();
      outputs.SetStatus("something else");
      outputs.SetStatusColorAlert();
      Box(kind) = name;
      Name(kind) = "stale";
      EXPECT_FALSE(images.CheckImageFile(true, kind)) << "'" << name << "'";
      EXPECT_EQ(Name(kind), name);
      EXPECT_EQ(outputs.Status(), "No File...... Open file first!");
      EXPECT_TRUE(outputs.StatusDefaultColor());
      EXPECT_TRUE(outputs.Messages().empty());
    }
  }
}

TEST_F(CheckImageFile, EachCheckTouchesOnlyItsOwnFile) {
  images.FlashFileBox = "flash-typed.hex";
  images.EepromFileBox = "eeprom-typed.hex";
  images.CheckImageFile(false, ImageKind::Flash);
  EXPECT_EQ(images.FlashFileName, "flash-typed.hex");
  EXPECT_EQ(images.EepromFileName, "");
  images.CheckImageFile(false, ImageKind::Eeprom);
  EXPECT_EQ(images.EepromFileName, "eeprom-typed.hex");
}

TEST_F(CheckImageFile, AChosenFileGoesToNameAndBox) {
  images.SetSelectedFile(ImageKind::Eeprom, "/some/where/e.hex");
  EXPECT_EQ(images.EepromFileName, "/some/where/e.hex");
  EXPECT_EQ(images.EepromFileBox, "/some/where/e.hex");
  EXPECT_EQ(images.FlashFileName, "");
  EXPECT_EQ(images.FlashFileBox, "");
}

}  // namespace
}  // namespace tarvex
