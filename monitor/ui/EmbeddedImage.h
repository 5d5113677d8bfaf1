// The pictures compiled into the program (monitor/ui/images, embedded at build time as
// constant bytes) and the loaders that turn pictures into toolkit images: from an
// embedded record, and over HTTP. User-interface thread only (toolkit images).
#pragma once

#include <wx/gdicmn.h>
#include <wx/image.h>

#include <cstdint>
#include <functional>
#include <string>

// Picture formats of an embedded record.
constexpr int kImageTypePNG = 0;
constexpr int kImageTypeJPEG = 1;
constexpr int kImageTypeGIF = 2;

// One picture of the program, read-only: the bytes are used as stored.
struct EmbeddedImage {
  int byteLength;
  int typeIndex;  // kImageType...; any other value is read as PNG
  const unsigned char* bytes;
};

// The program's pictures.
extern const EmbeddedImage kImageLogo;       // 96 x 96, the application's large picture
extern const EmbeddedImage kImageErrorBase;  // 48 x 48, under the message-box icons
extern const EmbeddedImage kImageChecked;    // 16 x 16 check marks of check lists
extern const EmbeddedImage kImageUnchecked;

// The toolkit's picture type of a record's type index, and of a reply's "Content-Type"
// (compared exactly: "image/png", "image/jpeg", "image/gif"; anything else is PNG).
wxBitmapType BitmapTypeForIndex(int typeIndex);
wxBitmapType BitmapTypeForContentType(const char* contentType);

// A blank 16 x 16 picture: what the loaders answer when a picture does not load.
wxImage BlankImage();

// The record's picture, or the blank picture when it does not load.
wxImage LoadEmbeddedImage(const EmbeddedImage& image);

// What a picture fetched over HTTP may cost; process-wide, set before use.
struct ImageLoaderSettings {
  int timeoutSeconds = 20;             // stall limit of the request
  int64_t maxBody = int64_t(4) << 20;  // longest picture accepted, in bytes
};
ImageLoaderSettings GetImageLoaderSettings();
void SetImageLoaderSettings(const ImageLoaderSettings& settings);

// GETs the picture at address ("http://..." or "https://...") through the proxy (null or
// "" for none). Never fails: a transport failure, a status outside 2xx, a body past the
// cap or a picture that does not decode is logged ("Failed to load image from: %s", debug
// level 3 and above) and gives the blank picture. Blocks for up to the time-out: a
// window calls FetchImage on a worker and DecodeFetchedImage back on its own thread.
wxImage LoadImageFromURL(const char* address, const char* proxy);

// A picture's bytes as they came over HTTP.
struct FetchedImage {
  std::string address;
  bool fetched = false;  // a 2xx answer within the cap
  std::string bytes;
  std::string contentType;
};
// The request of LoadImageFromURL, without the toolkit: any thread. stopped (may be empty)
// is asked about once a second while it runs; once true, the fetch ends without a picture.
FetchedImage FetchImage(const char* address, const char* proxy, const std::function<bool()>& stopped = {});
// The picture of a fetch, or the blank picture (logged as LoadImageFromURL logs).
// User-interface thread.
wxImage DecodeFetchedImage(const FetchedImage& fetched);
