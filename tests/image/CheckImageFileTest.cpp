/*
 * Exercises the step that comes before an image is loaded: the named path is tested for a file,
 * copied into the shown box and answered with a message or a status line. The tests build an
 * OutputModel and an ImageFiles that reports into it, give a path for flash or EEPROM, and read
 * back the box, messages, status and colour. A file that is there earns one message and the ready
 * status; a missing one earns no message, only the status asking for a file.
 */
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
  // Declared before images because members are built in declaration order and images takes this
  // object in its constructor.
  OutputModel outputs;
  ImageFiles images{outputs};
};

struct WordingCase {
  ImageKind kind;
  FileAnnouncement announcement;
  const char* message;
};

TEST_F(CheckImageFile, AnExistingFileIsAnnouncedInTheWordingAsked) {
  const WordingCase cases[] = {
      {ImageKind::Flash, FileAnnouncement::Open, "Open Flash Hex File"},
      {ImageKind::Flash, FileAnnouncement::Selected, "Flash File Selected"},
      {ImageKind::Eeprom, FileAnnouncement::Open, "Open EEPROM Hex File"},
      {ImageKind::Eeprom, FileAnnouncement::Selected, "EEPROM File Selected"},
  };
  for (const auto& c : cases) {
    outputs.ClearMessages();
    // Starting from the alert colour makes a reset visible in the last check below.
    outputs.SetStatusColorAlert();
    images.NameFile(c.kind, Fixture("contiguous_1000_bytes.hex"));
    images.SetFileName(c.kind, "stale");
    EXPECT_TRUE(images.CheckImageFile(c.announcement, c.kind)) << c.message;
    EXPECT_EQ(images.FileName(c.kind), Fixture("contiguous_1000_bytes.hex"));
    EXPECT_EQ(outputs.Messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(outputs.Status(), "Ready, Waiting for target");
    EXPECT_FALSE(outputs.StatusDefaultColor()) << "the colour is left alone when the file is there";
  }
}

TEST_F(CheckImageFile, NoFileEmptyNameOrFolderIsMissingAndTheTypedTextIsKept) {
  ScratchFolder folder;
  // The root folder exists, yet it must fail: being there is not enough, the path must not be a
  // folder.
  const std::string names[] = {"", folder.File("no_such_file.hex"), folder.File(""), "/"};
  for (ImageKind kind : {ImageKind::Flash, ImageKind::Eeprom}) {
    for (const auto& name : names) {
      outputs.ClearMessages();
      outputs.SetStatus("something else");
      outputs.SetStatusColorAlert();
      images.NameFile(kind, name);
      images.SetFileName(kind, "stale");
      EXPECT_FALSE(images.CheckImageFile(FileAnnouncement::Selected, kind)) << "'" << name << "'";
      EXPECT_EQ(images.FileName(kind), name);
      EXPECT_EQ(outputs.Status(), "No File...... Open file first!");
      EXPECT_TRUE(outputs.StatusDefaultColor());
      EXPECT_TRUE(outputs.Messages().empty());
    }
  }
}

TEST_F(CheckImageFile, EachCheckTouchesOnlyItsOwnFile) {
  images.NameFile(ImageKind::Flash, "flash-typed.hex");
  images.NameFile(ImageKind::Eeprom, "eeprom-typed.hex");
  images.CheckImageFile(FileAnnouncement::Open, ImageKind::Flash);
  EXPECT_EQ(images.FileName(ImageKind::Flash), "flash-typed.hex");
  // NameFile alone does not fill the box; it stays empty until its own kind is checked.
  EXPECT_EQ(images.FileName(ImageKind::Eeprom), "");
  images.CheckImageFile(FileAnnouncement::Open, ImageKind::Eeprom);
  EXPECT_EQ(images.FileName(ImageKind::Eeprom), "eeprom-typed.hex");
}

TEST_F(CheckImageFile, AChosenFileGoesToNameAndBox) {
  images.SelectFile(ImageKind::Eeprom, "/some/where/e.hex");
  EXPECT_EQ(images.FileName(ImageKind::Eeprom), "/some/where/e.hex");
  EXPECT_EQ(images.NamedFile(ImageKind::Eeprom), "/some/where/e.hex");
  EXPECT_EQ(images.FileName(ImageKind::Flash), "");
  EXPECT_EQ(images.NamedFile(ImageKind::Flash), "");
}

}  // namespace
}  // namespace tarvex
