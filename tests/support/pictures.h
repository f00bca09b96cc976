#pragma once
// Picture files for tests, made by the real encoders: small good ones that a
// service may return or a user upload, and the spoiled kinds real services
// and users hand in (an HTML error page, a cut-off file, a huge canvas that
// is small on disk).
#include <string>

namespace test_support {

// A w×h picture in one colour; `shade` (0-255) tells pictures apart.
std::string png_bytes(int width = 48, int height = 64, int shade = 120);
std::string jpeg_bytes(int width = 48, int height = 64, int shade = 120);
std::string webp_bytes(int width = 48, int height = 64, int shade = 120);
// The first half of the bytes.
std::string cut_in_half(const std::string& bytes);
// What a gateway answers in place of a picture: an HTML error page.
std::string html_error_page();
// A complete, valid 1-bit PNG of width×height pixels, a few hundred KB on disk.
std::string huge_canvas_png(int width = 30000, int height = 30000);

}  // namespace test_support
