// The image loaders: pictures compiled into the program, and pictures fetched over HTTP
// from the stand-in (each content type, errors, a stall, a cut or oversized body).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/mstream.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/text/KestrelEncoding.h"
#include "monitor/ui/EmbeddedImage.h"
#include "net/http/KestrelHosts.h"
#include "net/http/KestrelOnlineCheck.h"
#include "tests/support/HttpStandin.h"
#include "tests/support/OnlineCheckStandin.h"
#include "tests/support/RecordingLogTest.h"

namespace {

// The toolkit's base services for images, once for the program (no display needed).
class WxBase : public ::testing::Environment {
 public:
  // The test library calls this once it starts running tests, so the toolkit is not started during
  // static initialization.
  void SetUp() override { initializer_ = std::make_unique<wxInitializer>(); }
  // Dropping the initializer here shuts the toolkit down after the last test, without waiting for
  // the environment object to be destroyed.
  void TearDown() override { initializer_.reset(); }

 private:
  std::unique_ptr<wxInitializer> initializer_;
};
// Initializing this constant registers the environment before main runs. The test library owns the
// object from then on, so nothing here may delete it.
const auto* const kWxBase = ::testing::AddGlobalTestEnvironment(new WxBase);

std::string Encode(const wxImage& image, wxBitmapType type) {
  // The handlers are registered on first need; without one for the type, SaveFile could not write
  // the picture.
  if (!wxImage::FindHandler(type)) wxInitAllImageHandlers();
  wxMemoryOutputStream out;
  EXPECT_TRUE(image.SaveFile(out, type));
  std::string bytes(out.GetSize(), '\0');
  out.CopyTo(bytes.data(), bytes.size());
  return bytes;
}

// Gives the same picture on each call because the seed is fixed. Without noise the colours are
// ramps that wrap at 256: in the 9 x 3 picture the last column has red 8 * 40 = 320, stored as 64.
// With noise, red and green are pseudo-random and hardly compress, which keeps the encoded file
// large.
wxImage Pattern(int w, int h, bool noise = false) {
  wxImage image(w, h);
  unsigned seed = 7;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      seed = seed * 1103515245 + 12345;
      image.SetRGB(x, y, noise ? (seed >> 16) & 255 : x * 40, noise ? (seed >> 8) & 255 : y * 30, 90);
    }
  return image;
}

// A 1 x 1 GIF.
const char kGifBase64[] = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";

// The length is passed on because picture bytes contain zeros, at which a plain C string would
// end.
std::string B64(const std::string& bytes) { return Base64Encode(bytes.data(), bytes.size()).c_str(); }

// Each test scripts an answer, loads it through LoadImageFromURL and judges the result by picture
// size and by the failures logged. The server is shared by the suite, while loader settings,
// online state and hosts are process-wide, so every test starts from a cleared server and ends by
// restoring those three.
class ImageFromURL : public RecordingLogTest {
 protected:
  // One stand-in for the suite; it starts in about a second.
  static void SetUpTestSuite() { standin_ = new HttpStandin; }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    RecordingLogTest::SetUp();
    ASSERT_NE(standin_, nullptr) << "the stand-in did not start";
    standin_->Clear();
    // Transport failures mark the process offline; its probes go to the stand-in.
    UseOnlineCheckHost(standin_->BaseURL());
  }
  // The test library runs this after a failed ASSERT too, so a test that stops early doesn't leave
  // its short time-out or small cap to the next one.
  void TearDown() override {
    SetImageLoaderSettings(ImageLoaderSettings());
    KestrelOnlineCheck::ResetGlobal();
    KestrelHosts::Reset();
    RecordingLogTest::TearDown();
  }
  // Scripts a single answer as JSON. The body travels as base64 and needs no escaping, but the
  // content type is inserted as it is and must not contain quotes or backslashes.
  void Serve(int status, const std::string& contentType, const std::string& body, int delayMs = 0) {
    standin_->Script("[{\"status\": " + std::to_string(status) + ", \"headers\": [\"Content-Type: " + contentType +
                     "\"], \"body_base64\": \"" + B64(body) + "\", \"delay_ms\": " + std::to_string(delayMs) + "}]");
  }
  // Counts failures for any address since the log was last cleared, so a test with several loads
  // gets their sum.
  int FailureLines() {
    int n = 0;
    for (const std::string& line : events_.Lines())
      if (line.find("Failed to load image from: ") != std::string::npos) n++;
    return n;
  }
  static HttpStandin* standin_;
};
HttpStandin* ImageFromURL::standin_ = nullptr;

// Only the exact types for JPEG and GIF select those decoders; anything else is read as PNG, even
// a GIF type with a parameter. None of the real pictures is 16 x 16, so the blank one can't be
// mistaken for a success.
TEST_F(ImageFromURL, EachContentTypeAndFailure) {
  const std::string png = Encode(Pattern(5, 7), wxBITMAP_TYPE_PNG);
  const std::string jpeg = Encode(Pattern(9, 3), wxBITMAP_TYPE_JPEG);
  std::string gif(64, '\0');
  // The buffer is larger than the picture; the decoder's return value cuts it to the real length.
  gif.resize(Base64DecodeBuffer(kGifBase64, gif.data()));
  const struct {
    const char* name;
    int status;
    std::string contentType;
    std::string body;
    wxSize expected;  // 16 x 16: the blank picture
  } cases[] = {
      {"PNG", 200, "image/png", png, wxSize(5, 7)},
      {"JPEG", 200, "image/jpeg", jpeg, wxSize(9, 3)},
      {"GIF", 200, "image/gif", gif, wxSize(1, 1)},
      {"GIF with a parameter is read as PNG", 200, "image/gif; charset=binary", gif, wxSize(16, 16)},
      {"PNG under another type is read as PNG", 200, "application/octet-stream", png, wxSize(5, 7)},
      {"JPEG under another type is read as PNG", 200, "text/plain", jpeg, wxSize(16, 16)},
      {"404", 404, "image/png", png, wxSize(16, 16)},
      {"truncated PNG", 200, "image/png", png.substr(0, png.size() / 2), wxSize(16, 16)},
      {"not a picture", 200, "image/png", "<html>nothing here</html>", wxSize(16, 16)},
  };
  for (const auto& c : cases) {
    // Without this, failures of earlier rows would be counted again in the check below.
    events_.Clear();
    Serve(c.status, c.contentType, c.body);
    const wxImage image = LoadImageFromURL((standin_->BaseURL() + "/picture").c_str(), nullptr);
    // A failed load must also return a valid picture, so callers get something to draw.
    ASSERT_TRUE(image.IsOk()) << c.name;
    EXPECT_EQ(image.GetSize(), c.expected) << c.name;
    // The blank picture and the log line go together: exactly one line when the load fails, none
    // when it succeeds.
    EXPECT_EQ(FailureLines(), c.expected == wxSize(16, 16) ? 1 : 0) << c.name;
  }
}

TEST_F(ImageFromURL, StallPastTheTimeOutGivesTheBlankPicture) {
  ImageLoaderSettings settings;
  settings.timeoutSeconds = 1;
  SetImageLoaderSettings(settings);
  // The body is a good PNG, so only the delay can spoil the load: 2500 ms against a limit of 1
  // second.
  Serve(200, "image/png", Encode(Pattern(5, 7), wxBITMAP_TYPE_PNG), 2500);
  const wxImage image = LoadImageFromURL((standin_->BaseURL() + "/slow").c_str(), nullptr);
  EXPECT_EQ(image.GetSize(), wxSize(16, 16));
  EXPECT_EQ(FailureLines(), 1);
  EXPECT_THAT(events_.Lines(),
              ::testing::Contains(::testing::HasSubstr("Failed to load image from: " + standin_->BaseURL() + "/slow")));
}

TEST_F(ImageFromURL, BodyPastTheCapOrCutGivesTheBlankPicture) {
  const std::string big = Encode(Pattern(40, 40, true), wxBITMAP_TYPE_PNG);
  // If the picture fitted under the cap, the first load below would prove nothing. The noise
  // ensures the size: 40 x 40 pixels with two random channels hold 3200 bytes that barely shrink.
  ASSERT_GT(big.size(), 2000u);
  ImageLoaderSettings settings;
  settings.maxBody = 2000;
  SetImageLoaderSettings(settings);
  Serve(200, "image/png", big);
  EXPECT_EQ(LoadImageFromURL((standin_->BaseURL() + "/big").c_str(), nullptr).GetSize(), wxSize(16, 16));
  // The same picture under a larger cap loads: the cap is what refused it.
  settings.maxBody = int64_t(big.size());
  // The cap now equals the body's size exactly, so the load also shows that the limit itself is
  // allowed.
  SetImageLoaderSettings(settings);
  Serve(200, "image/png", big);
  EXPECT_EQ(LoadImageFromURL((standin_->BaseURL() + "/big").c_str(), nullptr).GetSize(), wxSize(40, 40));
  // The default cap is 4 MiB.
  EXPECT_EQ(ImageLoaderSettings().maxBody, 4 << 20);
  SetImageLoaderSettings(ImageLoaderSettings());
  // 4 << 20 is 4194304, so the length asked for is 4194305, one byte over the default cap.
  EXPECT_EQ(
      LoadImageFromURL((standin_->BaseURL() + "/big?len=" + std::to_string((4 << 20) + 1)).c_str(), nullptr).GetSize(),
      wxSize(16, 16));
  // A body that ends before its announced length.
  EXPECT_EQ(LoadImageFromURL((standin_->BaseURL() + "/partial?len=4000").c_str(), nullptr).GetSize(), wxSize(16, 16));
  // An address that is not http or https.
  EXPECT_EQ(LoadImageFromURL("ftp://127.0.0.1/x.png", nullptr).GetSize(), wxSize(16, 16));
  // The four are the body over 2000 bytes, the one over the default cap, the cut body and the ftp
  // address. The load that succeeded adds none.
  EXPECT_EQ(FailureLines(), 4);
}

// A file that can't be opened gives an empty string, which then shows up as a mismatch with the
// record's bytes.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(EmbeddedImages, LoadedTwiceAlikeAndBytesUsedAsStored) {
  // The pointer is stripped first so that the check applies to the bytes pointed at, not to the
  // pointer member.
  static_assert(std::is_const_v<std::remove_pointer_t<decltype(EmbeddedImage::bytes)>>, "records are read-only");
  // KD_TEST_SOURCE_DIR has to be set for the run; the stored pictures are found below it.
  const std::string folder = std::string(std::getenv("KD_TEST_SOURCE_DIR")) + "/monitor/ui/images/";
  const struct {
    const EmbeddedImage* record;
    const char* file;
    wxSize size;
  } cases[] = {{&kImageLogo, "logo.png", wxSize(96, 96)},
               {&kImageErrorBase, "errorbase.png", wxSize(48, 48)},
               {&kImageChecked, "checked.png", wxSize(16, 16)},
               {&kImageUnchecked, "unchecked.png", wxSize(16, 16)}};
  for (const auto& c : cases) {
    const std::string stored = ReadFile(folder + c.file);
    const wxImage first = LoadEmbeddedImage(*c.record);
    const wxImage second = LoadEmbeddedImage(*c.record);
    EXPECT_EQ(first.GetSize(), c.size) << c.file;
    ASSERT_EQ(second.GetSize(), c.size) << c.file;
    // Compares the colour data, three bytes a pixel: 96 x 96 x 3 = 27648 for the logo. A load that
    // altered the record would make the second picture differ.
    EXPECT_EQ(0, memcmp(first.GetData(), second.GetData(), size_t(c.size.x) * c.size.y * 3)) << c.file;
    // The record's bytes are the file's, untouched by loading.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.record->bytes), size_t(c.record->byteLength)), stored)
        << c.file;
  }
  // A record that does not hold a picture gives the blank picture.
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(LoadEmbeddedImage(EmbeddedImage{5, kImageTypeGIF, junk}).GetSize(), wxSize(16, 16));
}

}  // namespace
