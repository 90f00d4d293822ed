// What keylock doctor reads of a driver service to tell whether it serves
// the port driver's device: the file its image path names, and the device's
// link name in the image, however the image comes in chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "DriverImage.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// text as UTF-16LE, with the NUL a string literal ends in unless told.
Bytes Utf16(const std::string& text, bool nul = true) {
  Bytes bytes;
  for (char c : text) {
    bytes.push_back(static_cast<unsigned char>(c));
    bytes.push_back(0);
  }
  if (nul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// An image: some code-like bytes, the parts, more bytes.
Bytes Image(std::initializer_list<Bytes> parts) {
  Bytes image = {0x4d, 0x5a, 0x90, 0x00, 0x5c, 0x00, 0x3f};  // a stray backslash among them
  for (const Bytes& part : parts) image.insert(image.end(), part.begin(), part.end());
  image.insert(image.end(), {0x48, 0x8b, 0x05, 0x00, 0x00, 0x00});
  return image;
}

struct ScanCase {
  const char* what;
  Bytes image;
  bool found;
};

std::vector<ScanCase> ScanCases() {
  return {
      {"\\??\\ link", Image({Utf16("\\??\\GpdDev")}), true},
      {"\\DosDevices\\ link", Image({Utf16("\\DosDevices\\GpdDev")}), true},
      {"\\DosDevices\\Global\\ link", Image({Utf16("\\DosDevices\\Global\\GpdDev")}), true},
      {"\\GLOBAL??\\ link", Image({Utf16("\\GLOBAL??\\GpdDev")}), true},
      {"another case", Image({Utf16("\\dosdevices\\GPDDEV")}), true},
      {"at an odd offset", Image({{0x01}, Utf16("\\??\\GpdDev")}), true},
      {"after the device's own name", Image({Utf16("\\Device\\GpdDev"), Utf16("\\??\\GpdDev")}), true},
      {"at the very end", Utf16("\\??\\GpdDev"), true},
      {"a longer name", Image({Utf16("\\??\\GpdDev2")}), false},
      {"a longer name in another form", Image({Utf16("\\DosDevices\\GpdDevice")}), false},
      {"a shorter name", Image({Utf16("\\??\\GpdDe")}), false},
      {"the device's name, no link", Image({Utf16("\\Device\\GpdDev")}), false},
      {"a link of another device", Image({Utf16("\\DosDevices\\OtherDev")}), false},
      {"no prefix", Image({Utf16("GpdDev")}), false},
      {"8-bit text", Image({Ascii("\\DosDevices\\GpdDev"), {0}}), false},
      {"no NUL at the end of the file", Utf16("\\??\\GpdDev", false), false},
      {"a link of another namespace", Image({Utf16("\\BaseNamedObjects\\GpdDev")}), false},
      {"nothing", Bytes(), false},
  };
}

bool ScanInChunks(const Bytes& image, const std::vector<size_t>& chunks) {
  DeviceLinkScan scan("GpdDev");
  size_t at = 0;
  for (size_t size : chunks) {
    scan.Feed(image.data() + at, size);
    at += size;
  }
  scan.Feed(image.data() + at, image.size() - at);
  return scan.Found();
}

TEST(DeviceLinkScan, FindsTheLinkFormsOnly) {
  for (const ScanCase& c : ScanCases()) {
    DeviceLinkScan scan("GpdDev");
    scan.Feed(c.image.data(), c.image.size());
    EXPECT_EQ(scan.Found(), c.found) << c.what;
  }
}

// The same answer wherever a chunk ends: split once at every byte, and one
// byte at a time.
TEST(DeviceLinkScan, AnswersTheSameAcrossChunkBoundaries) {
  for (const ScanCase& c : ScanCases()) {
    for (size_t split = 0; split <= c.image.size(); ++split)
      EXPECT_EQ(ScanInChunks(c.image, {split}), c.found) << c.what << ", split at " << split;
    EXPECT_EQ(ScanInChunks(c.image, std::vector<size_t>(c.image.size(), 1)), c.found) << c.what << ", bytewise";
  }
}

// A link found stays found, and a long image before the link is no obstacle.
TEST(DeviceLinkScan, FindsALinkFarIntoAnImageFedInChunks) {
  Bytes image(200000, 0x5c);
  const Bytes link = Utf16("\\DosDevices\\Global\\GpdDev");
  image.insert(image.begin() + 131071, link.begin(), link.end());
  DeviceLinkScan scan("GpdDev");
  for (size_t at = 0; at < image.size(); at += 65536)
    scan.Feed(image.data() + at, std::min<size_t>(65536, image.size() - at));
  EXPECT_TRUE(scan.Found());
  const Bytes more = Image({});
  scan.Feed(more.data(), more.size());
  EXPECT_TRUE(scan.Found());
}

TEST(DriverImageFile, ResolvesEachImagePathForm) {
  const struct {
    const char* imagePath;
    const char* file;
  } cases[] = {
      {"\\SystemRoot\\System32\\drivers\\vendor.sys", "C:\\WINDOWS\\System32\\drivers\\vendor.sys"},
      {"\\systemroot\\system32\\DRIVERS\\vendor.sys", "C:\\WINDOWS\\system32\\DRIVERS\\vendor.sys"},
      {"System32\\drivers\\vendor.sys", "C:\\WINDOWS\\System32\\drivers\\vendor.sys"},
      {"system32\\DRIVERS\\vendor.sys", "C:\\WINDOWS\\system32\\DRIVERS\\vendor.sys"},
      {"\\??\\C:\\Vendor\\vendor.sys", "C:\\Vendor\\vendor.sys"},
      {"D:\\Vendor\\vendor.sys", "D:\\Vendor\\vendor.sys"},
      {"\"C:\\Program Files\\Vendor\\vendor.sys\"", "C:\\Program Files\\Vendor\\vendor.sys"},
      {"\\\\server\\share\\vendor.sys", "\\\\server\\share\\vendor.sys"},
      {"", "C:\\WINDOWS\\System32\\drivers\\VendorGpd.sys"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DriverImageFile(c.imagePath, "VendorGpd", "C:\\WINDOWS"), c.file) << c.imagePath;
}

}  // namespace
