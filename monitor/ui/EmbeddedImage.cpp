/*
 * Decodes pictures from compiled-in records and from HTTP replies through the same DecodeImage,
 * and puts BlankImage in place of those that fail. The HTTP work is split in two: FetchImage
 * gathers plain strings through the callbacks, and DecodeFetchedImage does the toolkit part.
 * LoadImageFromURL runs one after the other. The settings are copied out under their lock, so a
 * running fetch keeps the limits it started with.
 */
#include "monitor/ui/EmbeddedImage.h"

#include <wx/log.h>
#include <wx/mstream.h>

#include <cstring>
#include <mutex>

#include "foundation/port/KestrelLog.h"
#include "monitor/ui/EmbeddedImageData.inc"
#include "net/http/KestrelHTTP.h"

const EmbeddedImage kImageLogo{kEmbedded_logo_size, kImageTypePNG, kEmbedded_logo};
const EmbeddedImage kImageErrorBase{kEmbedded_errorbase_size, kImageTypePNG, kEmbedded_errorbase};
const EmbeddedImage kImageChecked{kEmbedded_checked_size, kImageTypePNG, kEmbedded_checked};
const EmbeddedImage kImageUnchecked{kEmbedded_unchecked_size, kImageTypePNG, kEmbedded_unchecked};

namespace {

std::mutex g_settingsLock;
ImageLoaderSettings g_settings;  // guarded by g_settingsLock

// Looks for each handler before adding it, so repeated calls add no duplicates. The toolkit takes
// ownership of the added handlers.
void EnsureImageHandlers() {
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_JPEG)) wxImage::AddHandler(new wxJPEGHandler);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_GIF)) wxImage::AddHandler(new wxGIFHandler);
}

// The picture in bytes, or an invalid image. The toolkit's own complaints about a bad
// picture are kept out of the user's way.
wxImage DecodeImage(const void* bytes, size_t length, wxBitmapType type) {
  EnsureImageHandlers();
  wxLogNull quiet;
  wxMemoryInputStream stream(bytes, length);
  wxImage image;
  if (!image.LoadFile(stream, type)) return wxImage();
  return image;
}

}  // namespace

wxBitmapType BitmapTypeForIndex(int typeIndex) {
  switch (typeIndex) {
    case kImageTypeJPEG:
      return wxBITMAP_TYPE_JPEG;
    case kImageTypeGIF:
      return wxBITMAP_TYPE_GIF;
    default:
      return wxBITMAP_TYPE_PNG;
  }
}

wxBitmapType BitmapTypeForContentType(const char* contentType) {
  if (!contentType) return wxBITMAP_TYPE_PNG;
  if (std::strcmp(contentType, "image/jpeg") == 0) return wxBITMAP_TYPE_JPEG;
  if (std::strcmp(contentType, "image/gif") == 0) return wxBITMAP_TYPE_GIF;
  return wxBITMAP_TYPE_PNG;
}

wxImage BlankImage() { return wxImage(16, 16); }

wxImage LoadEmbeddedImage(const EmbeddedImage& record) {
  wxImage image = DecodeImage(record.bytes, size_t(record.byteLength), BitmapTypeForIndex(record.typeIndex));
  return image.IsOk() ? image : BlankImage();
}

ImageLoaderSettings GetImageLoaderSettings() {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  return g_settings;
}

void SetImageLoaderSettings(const ImageLoaderSettings& settings) {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_settings = settings;
}

namespace {

// Borrows the locals and arguments of FetchImage, which is enough because the request finishes
// before that function returns.
struct ImageReading {
  std::string* bytes;
  int64_t cap;
  const std::function<bool()>* stopped;
};

void OnImageData(const char* data, int length, HTTPDataReceivedContext& context) {
  auto* reading = static_cast<ImageReading*>(context.userData);
  // Tested before the append, so the held bytes stay within the cap. With the default cap of
  // 4194304 bytes a picture of exactly that size passes, and one byte more throws. FetchImage
  // catches the exception.
  if (int64_t(reading->bytes->size()) + length > reading->cap) KD_THROW(xHTTPBadResult, "The picture is too large");
  reading->bytes->append(data, size_t(length));
}

void OnImageProgress(void* userData, double, double, double, double) {
  auto* reading = static_cast<ImageReading*>(userData);
  // An empty function must be tested for first, since calling one throws. The exception is what
  // ends the request early.
  if (*reading->stopped && (*reading->stopped)()) KD_THROW(xOperationAborted, "The picture's request was stopped");
}

}  // namespace

FetchedImage FetchImage(const char* address, const char* proxy, const std::function<bool()>& stopped) {
  const ImageLoaderSettings settings = GetImageLoaderSettings();
  FetchedImage fetched;
  // A std::string cannot be made from a null pointer, so null becomes an empty address.
  fetched.address = address ? address : "";
  CStr host, path;
  bool https = false;
  // An address that cannot be split ends here without a request, with fetched still false.
  if (!SplitURL(fetched.address.c_str(), host, path, https)) return fetched;
  try {
    KestrelHTTP http;
    http.SetProxy(proxy);
    http.SetMaxHeldBody(settings.maxBody);
    KestrelHTTPResult result;
    ImageReading reading{&fetched.bytes, settings.maxBody, &stopped};
    http.GetToCallback(result, https, host.c_str(), path.c_str(), nullptr, 0, &OnImageData, nullptr, &reading,
                       &OnImageProgress, &reading, settings.timeoutSeconds);
    if (IsHTTPSuccess(result.status)) {
      CStr contentType;
      KestrelHTTP::GetHeaderValue("Content-Type:", result.headers.c_str(), contentType);
      // The content type is later compared exactly, so a blank left around the header value would
      // make a JPEG or GIF be read as PNG.
      contentType.TrimLeft(" \t");
      contentType.TrimRight(" \t");
      fetched.contentType = contentType.c_str();
      fetched.fetched = true;
    }
  } catch (const KDException&) {
    fetched.fetched = false;
  }
  // The callback may already have stored part of a picture or the body of an error reply, which
  // must not be taken for a picture.
  if (!fetched.fetched) fetched.bytes.clear();
  return fetched;
}

wxImage DecodeFetchedImage(const FetchedImage& fetched) {
  wxImage image;
  // A failed fetch leaves the image invalid, so it shares the log line and blank picture of a
  // failed decode.
  if (fetched.fetched)
    image =
        DecodeImage(fetched.bytes.data(), fetched.bytes.size(), BitmapTypeForContentType(fetched.contentType.c_str()));
  if (!image.IsOk()) {
    KD_LOG(3, "Failed to load image from: %s", fetched.address.c_str());
    return BlankImage();
  }
  return image;
}

wxImage LoadImageFromURL(const char* address, const char* proxy) {
  return DecodeFetchedImage(FetchImage(address, proxy));
}
